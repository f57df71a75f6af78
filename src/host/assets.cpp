/*
 * Serves files from a table of Brotli-compressed assets and prepares the texts around them.
 * resolve picks a table entry, unpacks it on each call and labels it with its content type; it
 * compares paths byte for byte, so a percent-encoded request path has to go through decode_path
 * first. rebase_document and content_security_policy build their text from their arguments, and
 * nothing here keeps state between calls.
 */
#include "host/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace host::assets {

namespace {

const EmbeddedAsset* find(std::string_view path, std::span<const EmbeddedAsset> table) {
    for (const auto& a : table)
        if (a.path == path) return &a;
    return nullptr;
}

// asset.size is both the buffer's capacity and the expected length: a stream that unpacks to more
// makes the decoder fail, and one that unpacks to less fails the comparison.
std::optional<std::string> decompress(const EmbeddedAsset& asset) {
    std::string out(asset.size, '\0');
    std::size_t decoded = asset.size;
    const auto rc = BrotliDecoderDecompress(
        asset.brotli.size(), reinterpret_cast<const std::uint8_t*>(asset.brotli.data()), &decoded,
        reinterpret_cast<std::uint8_t*>(out.data()));
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size) return std::nullopt;
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// "/settings" is looked up as it stands, then as "/settings.html", then as "/index.html", so an
// unknown path gets the index page. The content type follows the entry found, not the request. The
// result is empty when the index is missing too, or when unpacking fails.
std::optional<Asset> resolve(std::string_view request_path, std::span<const EmbeddedAsset> table) {
    const EmbeddedAsset* hit = find(request_path, table);
    if (hit == nullptr) hit = find(std::string(request_path) + ".html", table);
    if (hit == nullptr) hit = find("/index.html", table);
    if (hit == nullptr) return std::nullopt;
    auto body = decompress(*hit);
    if (!body) return std::nullopt;
    return Asset{std::string(hit->path), std::string(content_type(hit->path)), std::move(*body)};
}

std::string_view content_type(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> types = {{
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".txt", "text/plain; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".otf", "font/otf"},
        {".wasm", "application/wasm"},
        {".mp4", "video/mp4"},
        {".webm", "video/webm"},
        {".webmanifest", "application/manifest+json"},
    }};
    const auto slash = path.rfind('/');
    const auto dot = path.rfind('.');
    // In "/v1.2/readme" the last dot comes before the last slash, so the name has no extension.
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
        const auto ext = path.substr(dot);
        // The OR with 0x20 lowers ASCII letters and leaves the dot and digits alone, so ".PNG"
        // matches ".png". The table's extensions must therefore be in lower case.
        for (const auto& [e, type] : types)
            if (std::ranges::equal(ext, e, [](char a, char b) { return (a | 0x20) == b; }))
                return type;
    }
    return "application/octet-stream";
}

// With root "/app", src="/a.js" becomes src="/app/a.js". The root is put before the existing
// slash, so it should not end in one itself.
std::string rebase_document(std::string_view document, std::string_view root) {
    static constexpr std::string_view attributes[] = {" src=\"/", " href=\"/"};
    std::string out;
    out.reserve(document.size() + 8 * root.size());
    std::size_t from = 0;
    for (;;) {
        std::size_t at = std::string_view::npos;
        std::size_t length = 0;
        for (std::string_view attribute : attributes) {
            const auto found = document.find(attribute, from);
            // npos is the largest value, so an attribute that is not found never wins, and the
            // earlier of two matches is taken.
            if (found < at) {
                at = found;
                length = attribute.size();
            }
        }
        if (at == std::string_view::npos) break;
        const std::size_t slash = at + length - 1;
        out.append(document.substr(from, slash - from));
        // Two slashes name another host: that stays as it is.
        if (document.substr(slash, 2) != "//") out.append(root);
        // The slash has not been copied yet; it goes out with the next piece, right after the
        // root.
        from = slash;
    }
    out.append(document.substr(from));
    return out;
}

std::string content_security_policy(std::string_view connect_sources) {
    std::string csp =
        "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; connect-src ";
    csp += connect_sources;
    csp +=
        "; img-src 'self' data: blob:; font-src 'self' data:; media-src 'self' data: blob:; "
        "object-src 'none'; "
        "base-uri 'none'";
    return csp;
}

std::optional<std::string> decode_path(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '%') {
            if (i + 2 >= raw.size()) return std::nullopt;
            const int hi = hex_value(raw[i + 1]);
            const int lo = hex_value(raw[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            // "%41" gives 4 * 16 + 1 = 65, which is 'A'. The result is not scanned again, so
            // "%2541" gives "%41".
            c = static_cast<char>(hi * 16 + lo);
            i += 2;
        }
        // Tested after decoding, so that "%00" is refused as well as a raw NUL.
        if (c == '\0') return std::nullopt;
        out += c;
    }
    return out;
}

}  // namespace host::assets
