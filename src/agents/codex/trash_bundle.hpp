#pragma once

// The formats of a Codex trash bundle and the one rule by which the trash code forms a path
// below the Codex home or below a bundle. A bundle ("codex-delete-<uuid>") holds
// "session.jsonl" (the preview of the deleted transcript), "manifest.json" (every row, file
// and index line the delete removes) and the moved rollout files at their relative paths;
// while the delete runs it is its journal, so the manifest is also read back here to finish
// or undo a delete that a crash interrupted. Nothing here keeps state.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agents/codex/trash_storage.hpp"
#include "types/transcript.hpp"
#include "util/json_writer.hpp"

namespace agents::codex::trash_storage {

inline constexpr std::string_view kPreviewName = "session.jsonl";
inline constexpr std::string_view kManifestName = "manifest.json";
inline constexpr std::string_view kInvalidRelative = "invalid relative storage path";
inline constexpr std::string_view kSymlinked = "symlinked session storage is not supported";
inline constexpr std::string_view kInvalidUtf8Path = "path contains invalid UTF-8 characters";

// One stored SQLite value, storage class kept: NULL, INTEGER, REAL, TEXT, BLOB.
struct Blob {
    std::vector<std::uint8_t> bytes;
    bool operator==(const Blob&) const = default;
};
using Cell = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;

struct Table {
    std::string database;
    std::string name;
    std::vector<std::string> columns;
    std::vector<std::string> keys;  // never empty
    std::vector<std::vector<Cell>> rows;
    bool operator==(const Table&) const = default;
};

struct SavedFile {
    std::string relative;  // below the Codex home and, identically, below the bundle
    std::string sha256;    // 64 lowercase hexadecimal digits
    bool operator==(const SavedFile&) const = default;
};

struct Index {
    std::string name;     // "session_index.jsonl" or "history.jsonl"
    std::string removed;  // the removed lines as they stood, line feeds kept
    bool operator==(const Index&) const = default;
};

// The manifest. Paths are held as their bytes; writing one that is not UTF-8 fails.
struct Bundle {
    std::int64_t version = 1;
    std::string root;
    std::string id;
    std::string original_path;
    std::vector<std::string> databases;  // position i is attached as "db{i}"
    std::vector<Table> tables;
    std::vector<SavedFile> files;
    std::vector<Index> indexes;
    bool operator==(const Bundle&) const = default;
};

void write_json(util::json::Writer& w, const Cell& v);
void write_json(util::json::Writer& w, const Table& v);
void write_json(util::json::Writer& w, const SavedFile& v);
void write_json(util::json::Writer& w, const Index& v);

// The manifest as compact JSON, or kInvalidUtf8Path when a path in it is not UTF-8.
std::expected<std::string, std::string> bundle_json(const Bundle& bundle);

// The preview ("session.jsonl") as compact JSON: the tag, the title, the messages.
std::string preview_json(std::string_view title, const std::vector<types::Msg>& messages);
// The same text at the writer's position, for a preview streamed to its file.
void write_preview(util::json::Writer& w, std::string_view title,
                   const std::vector<types::Msg>& messages);

// The preview's bytes (those of preview_json) handed to `write` in order, in pieces of about
// a megabyte whose messages are serialised on the data-parallel pool. `write` answers 0 or
// an errno; the first error stops the writing (no piece after it is handed over) and is the
// answer.
int stream_preview(std::string_view title, const std::vector<types::Msg>& messages,
                   const std::function<int(std::string_view)>& write);

// Reads a manifest back (for the recovery of an interrupted delete). Every key of the
// format is required and of its type; the error names what is wrong.
std::expected<Bundle, std::string> read_bundle_json(std::string_view text);

// `root` joined with `relative`, component by component: an empty relative path or one with
// a component that is not a plain name ("/" at its start, a leading ".", "..") fails with
// kInvalidRelative; an entry on the way that is a symbolic link (not followed) fails with
// kSymlinked. The root itself is taken as given. Changes nothing on disk.
std::expected<std::filesystem::path, std::string> safe_path(const std::filesystem::path& root,
                                                            std::string_view relative);

}  // namespace agents::codex::trash_storage
