#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace host::assets {

// One file of the web UI as the build embedded it: a brotli stream and the
// size of the decompressed bytes.
struct EmbeddedAsset {
    std::string_view path;  // absolute, e.g. "/index.html"
    std::string_view brotli;
    std::size_t size;
};

// The table generated from the built web UI (sorted by path).
std::span<const EmbeddedAsset> embedded_assets();

struct Asset {
    std::string path;  // the table path that answered
    std::string content_type;
    std::string body;  // decompressed
};

// Finds the asset for a request path (already percent-decoded, no query):
// the path itself, then the path with ".html" appended, then "/index.html".
// Empty when none exists or the stored stream is damaged.
std::optional<Asset> resolve(std::string_view request_path, std::span<const EmbeddedAsset> table);
inline std::optional<Asset> resolve(std::string_view request_path) {
    return resolve(request_path, embedded_assets());
}

// `document` with each file it names from the origin's root (a src or href value that begins
// with a single slash) named under `root` ("/x" + "/app.js") instead.
std::string rebase_document(std::string_view document, std::string_view root);

// The content type served for a path, by its extension.
std::string_view content_type(std::string_view path);

// The content security policy of every asset; `connect_sources` is what the
// page may connect to (the IPC channel of the front end).
std::string content_security_policy(std::string_view connect_sources);

// Percent-decodes a URL path; empty when it holds a malformed escape or NUL.
std::optional<std::string> decode_path(std::string_view raw);

}  // namespace host::assets
