/*
 * Converts a delete's saved state to JSON and back, produces the transcript preview whole or in
 * pieces, and builds checked paths below a root. bundle_json writes the outer object around the
 * tables, files and indexes, whose write_json overloads write the inner ones. read_bundle_json
 * walks the same shape with helpers that throw Bad, which it turns into an error text. Writer and
 * reader share key names and cell tags, so a change to one needs the same change in the other.
 */
#include "agents/codex/trash_bundle.hpp"

#include <sys/stat.h>
#include <tbb/task_arena.h>

#include <atomic>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "engine/stages.hpp"
#include "types/json.hpp"
#include "types/json_fields.hpp"
#include "util/text.hpp"

namespace agents::codex::trash_storage {

namespace fs = std::filesystem;
using util::json::Writer;

// A cell is an object with one key naming its storage class, so 7 becomes {"Integer":7} and the
// bytes 1 and 255 become {"Blob":[1,255]}. SQL NULL is the bare string "Null", which a stored text
// of the same letters, {"Text":"Null"}, cannot be taken for.
void write_json(Writer& w, const Cell& v) {
    std::visit(
        [&w](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                w.string("Null");
                return;
            } else {
                w.begin_object();
                if constexpr (std::is_same_v<T, std::int64_t>) {
                    w.key("Integer");
                    w.integer(value);
                } else if constexpr (std::is_same_v<T, double>) {
                    // Not finite: null, the only form JSON has for it.
                    w.key("Real");
                    w.floating(value);
                } else if constexpr (std::is_same_v<T, std::string>) {
                    w.key("Text");
                    w.string(value);
                } else {
                    w.key("Blob");
                    w.begin_array();
                    for (const std::uint8_t byte : value.bytes) w.unsigned_integer(byte);
                    w.end_array();
                }
                w.end_object();
            }
        },
        v);
}

void write_json(Writer& w, const Table& v) {
    using types::fields::list;
    using types::fields::member;
    w.begin_object();
    member(w, "database", v.database);
    member(w, "name", v.name);
    list(w, "columns", v.columns);
    list(w, "keys", v.keys);
    w.key("rows");
    w.begin_array();
    for (const auto& row : v.rows) {
        w.begin_array();
        for (const auto& cell : row) write_json(w, cell);
        w.end_array();
    }
    w.end_array();
    w.end_object();
}

void write_json(Writer& w, const SavedFile& v) {
    using types::fields::list;
    using types::fields::member;
    w.begin_object();
    member(w, "relative", v.relative);
    member(w, "sha256", v.sha256);
    w.end_object();
}

void write_json(Writer& w, const Index& v) {
    using types::fields::list;
    using types::fields::member;
    w.begin_object();
    member(w, "name", v.name);
    member(w, "removed", v.removed);
    w.end_object();
}

std::expected<std::string, std::string> bundle_json(const Bundle& bundle) {
    const auto utf8 = util::is_valid_utf8;
    // Checked before anything is written, so a failure never yields partial JSON. Only the fields
    // that hold paths are tested.
    bool paths_ok = utf8(bundle.root) && utf8(bundle.original_path);
    for (const auto& name : bundle.databases) paths_ok = paths_ok && utf8(name);
    for (const auto& file : bundle.files) paths_ok = paths_ok && utf8(file.relative);
    if (!paths_ok) return std::unexpected(std::string(kInvalidUtf8Path));

    using types::fields::list;
    using types::fields::member;
    std::string out;
    {
        Writer w(out);
        w.begin_object();
        member(w, "version", bundle.version);
        member(w, "root", bundle.root);
        member(w, "id", bundle.id);
        member(w, "original_path", bundle.original_path);
        list(w, "databases", bundle.databases);
        list(w, "tables", bundle.tables);
        list(w, "files", bundle.files);
        list(w, "indexes", bundle.indexes);
        w.end_object();
    }
    return out;
}

namespace {

// Everything of the preview before its first message, left inside the open "messages" array.
void write_preview_head(Writer& w, std::string_view title) {
    w.begin_object();
    w.key("kind");
    w.string(kPreviewKind);
    w.key("title");
    w.string(title);
    w.key("messages");
    w.begin_array();
}

}  // namespace

void write_preview(Writer& w, std::string_view title, const std::vector<types::Msg>& messages) {
    write_preview_head(w, title);
    for (const auto& message : messages) types::write_json(w, message);
    w.end_array();
    w.end_object();
}

std::string preview_json(std::string_view title, const std::vector<types::Msg>& messages) {
    std::string out;
    {
        Writer w(out);
        write_preview(w, title, messages);
    }
    return out;
}

namespace {

constexpr std::size_t kPieceBytes = std::size_t{1} << 20;

struct PreviewPiece {
    std::size_t first = 0;
    std::size_t last = 0;
    std::string json;
};

}  // namespace

// The output must equal write_preview's byte for byte: head, messages parted by commas, then the
// closing brackets. One stage cuts ranges, one turns them into JSON in parallel, one writes them
// in their original order. With no messages no piece is cut, and only the head and "]}" go out.
int stream_preview(std::string_view title, const std::vector<types::Msg>& msgs,
                   const std::function<int(std::string_view)>& write) {
    // The text around the messages comes from the same writer calls as write_preview's.
    std::string head;
    {
        Writer w(head);
        write_preview_head(w, title);
    }
    // Written before the stages start. If it fails, `cut` returns null at its first call and no
    // message is serialised. Atomic because the cutting and writing stages may run on different
    // threads at the same time.
    std::atomic<int> failed = write(head);

    using PiecePtr = std::unique_ptr<PreviewPiece>;
    std::size_t next = 0;
    // Pieces of about kPieceBytes, cut in order.
    const auto cut = [&]() -> PiecePtr {
        if (next == msgs.size() || failed.load() != 0) return nullptr;
        auto piece = std::make_unique<PreviewPiece>();
        piece->first = next;
        std::size_t bytes = 0;
        // The size is tested before a message is added, so each piece holds at least one and may
        // overshoot. Three messages estimated at 600 KiB each give a piece of two (1200 KiB) and a
        // piece of one.
        while (next < msgs.size() && bytes < kPieceBytes)
            bytes += types::estimated_json_size(msgs[next++], 0);
        piece->last = next;
        return piece;
    };
    // Serialised on the pool, any number at once.
    const auto serialise = [&](PiecePtr& piece) {
        Writer w(piece->json);
        for (std::size_t i = piece->first; i < piece->last; ++i) {
            // Each piece has its own writer, which cannot know that its text continues an array,
            // so the comma is added here. The test is on the index in the whole transcript: a
            // piece starting at message 3 begins with a comma, the one starting at 0 does not.
            if (i != 0) w.raw(",");
            types::write_json(w, msgs[i]);
        }
    };
    // Written in order; the first error stops the writing.
    const auto put = [&](PiecePtr& piece) {
        // Pieces already cut when a write fails still arrive here and are dropped.
        if (failed.load() == 0) failed = write(piece->json);
    };
    const std::size_t tokens =
        2 * static_cast<std::size_t>(tbb::this_task_arena::max_concurrency());
    engine::run_stages(tokens, cut, engine::parallel(serialise), engine::in_order(put));
    // Only a complete array is closed; after an error the text stays cut off and the return value
    // tells of it.
    if (failed.load() == 0) failed = write("]}");
    return failed.load();
}

namespace {

using Json = nlohmann::json;

// Thrown by the helpers below and caught in read_bundle_json, so it never reaches a caller.
struct Bad {
    std::string what;
};

// The reference points into the parsed document, which must outlive it. Lookup goes through find
// because operator[] on a const object requires the key to exist.
const Json& field(const Json& object, const char* key) {
    if (!object.is_object()) throw Bad{"expected an object"};
    const auto it = object.find(key);
    if (it == object.end()) throw Bad{std::string("missing field `") + key + "`"};
    return *it;
}

std::string text_of(const Json& value, const char* what) {
    if (!value.is_string()) throw Bad{std::string("`") + what + "` is not a string"};
    return value.get<std::string>();
}

std::vector<std::string> texts_of(const Json& value, const char* what) {
    if (!value.is_array()) throw Bad{std::string("`") + what + "` is not an array"};
    std::vector<std::string> out;
    out.reserve(value.size());
    for (const auto& item : value) out.push_back(text_of(item, what));
    return out;
}

Cell cell_of(const Json& value) {
    if (value.is_string() && value.get_ref<const std::string&>() == "Null") return {};
    if (!value.is_object() || value.size() != 1) throw Bad{"invalid cell"};
    const auto only = value.begin();
    const std::string& tag = only.key();
    const Json& inner = only.value();
    if (tag == "Integer" && inner.is_number_integer()) {
        // The parser keeps non-negative integers as unsigned. Without this test
        // 9223372036854775808, one above INT64_MAX, would wrap to the lowest negative value.
        if (inner.is_number_unsigned() && inner.get<std::uint64_t>() > INT64_MAX) {
            throw Bad{"integer cell out of range"};
        }
        return inner.get<std::int64_t>();
    }
    // What the writer leaves for a number that is not finite; read as positive infinity instead of
    // refused. SQL NULL never takes this form.
    if (tag == "Real" && inner.is_null()) return std::numeric_limits<double>::infinity();
    if (tag == "Real" && inner.is_number()) return inner.get<double>();
    if (tag == "Text" && inner.is_string()) return inner.get<std::string>();
    if (tag == "Blob" && inner.is_array()) {
        Blob blob;
        blob.bytes.reserve(inner.size());
        for (const auto& byte : inner) {
            // -1 and 1.5 are not unsigned and 256 is too large; each refuses the cell and with it
            // the whole manifest.
            if (!byte.is_number_unsigned() || byte.get<std::uint64_t>() > 255) {
                throw Bad{"invalid blob byte"};
            }
            blob.bytes.push_back(static_cast<std::uint8_t>(byte.get<std::uint64_t>()));
        }
        return blob;
    }
    throw Bad{"invalid cell"};
}

}  // namespace

std::expected<Bundle, std::string> read_bundle_json(std::string_view text) {
    const Json doc = Json::parse(text, nullptr, false);
    if (doc.is_discarded()) return std::unexpected(std::string("manifest is not JSON"));
    try {
        Bundle bundle;
        const Json& version = field(doc, "version");
        // Just the integer 1 passes; 1.0 is a float and is refused. `bundle.version` needs no
        // assignment, as 1 is its default.
        if (!version.is_number_integer() || version.get<std::int64_t>() != 1) {
            throw Bad{"unsupported manifest version"};
        }
        bundle.root = text_of(field(doc, "root"), "root");
        bundle.id = text_of(field(doc, "id"), "id");
        bundle.original_path = text_of(field(doc, "original_path"), "original_path");
        bundle.databases = texts_of(field(doc, "databases"), "databases");
        const Json& tables = field(doc, "tables");
        if (!tables.is_array()) throw Bad{"`tables` is not an array"};
        for (const auto& item : tables) {
            Table table;
            table.database = text_of(field(item, "database"), "database");
            table.name = text_of(field(item, "name"), "name");
            table.columns = texts_of(field(item, "columns"), "columns");
            table.keys = texts_of(field(item, "keys"), "keys");
            if (table.keys.empty()) throw Bad{"a table without key columns"};
            const Json& rows = field(item, "rows");
            if (!rows.is_array()) throw Bad{"`rows` is not an array"};
            for (const auto& row : rows) {
                // Cells carry no column name and are matched by position, so a row of two cells
                // under three columns cannot be assigned and the manifest is refused.
                if (!row.is_array() || row.size() != table.columns.size()) {
                    throw Bad{"a row does not match its columns"};
                }
                std::vector<Cell> cells;
                cells.reserve(row.size());
                for (const auto& cell : row) cells.push_back(cell_of(cell));
                table.rows.push_back(std::move(cells));
            }
            bundle.tables.push_back(std::move(table));
        }
        const Json& files = field(doc, "files");
        if (!files.is_array()) throw Bad{"`files` is not an array"};
        for (const auto& item : files) {
            bundle.files.push_back({text_of(field(item, "relative"), "relative"),
                                    text_of(field(item, "sha256"), "sha256")});
        }
        const Json& indexes = field(doc, "indexes");
        if (!indexes.is_array()) throw Bad{"`indexes` is not an array"};
        for (const auto& item : indexes) {
            bundle.indexes.push_back(
                {text_of(field(item, "name"), "name"), text_of(field(item, "removed"), "removed")});
        }
        return bundle;
    } catch (const Bad& bad) {
        return std::unexpected(bad.what);
    } catch (const Json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

std::expected<fs::path, std::string> safe_path(const fs::path& root, std::string_view relative) {
    const auto invalid = [] { return std::unexpected(std::string(kInvalidRelative)); };
    // A NUL would end the C string given to lstat early, so the path tested would differ from the
    // one named.
    if (relative.empty() || relative.front() == '/' ||
        relative.find('\0') != std::string_view::npos) {
        return invalid();
    }
    // Split as a path parser does: empty pieces (repeated or trailing separators) and an
    // interior "." are no components; a leading "." and any ".." are refused.
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    bool first = true;
    // Runs once more at start == size, giving the empty piece after a trailing separator, which is
    // skipped: "a//b/./c/" yields a, b and c.
    while (start <= relative.size()) {
        std::size_t end = relative.find('/', start);
        if (end == std::string_view::npos) end = relative.size();
        const std::string_view part = relative.substr(start, end - start);
        if (part == "..") return invalid();
        if (part == ".") {
            if (first) return invalid();
        } else if (!part.empty()) {
            parts.push_back(part);
        }
        first = false;
        start = end + 1;
    }
    if (parts.empty()) return invalid();

    fs::path path = root;
    for (const auto part : parts) {
        // No part holds a separator, so appending cannot replace the path as an absolute operand
        // would.
        path /= fs::path(std::string(part));
        struct stat st {};
        // An lstat failure is no error: the entry may not exist yet, as with a move's target in a
        // new bundle. The last component is tested like those before it.
        if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            return std::unexpected(std::string(kSymlinked));
        }
    }
    return path;
}

}  // namespace agents::codex::trash_storage
