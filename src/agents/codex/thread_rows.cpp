/*
 * Reads, counts and deletes one thread's rows with SQL built at run time from the schema. The
 * position of a name in the list given to connect becomes the alias (db0, db1) that later
 * statements use, so tables needs the same list, and the bundle's databases must keep that order
 * for remove_rows and count_rows. The key columns that tables records with each table are what the
 * delete and the count rebuild their filter from. No function here opens a transaction, so a
 * caller that needs all or nothing must hold one around the calls.
 */
#include "agents/codex/thread_rows.hpp"

#include <fmt/format.h>

#include <chrono>

#include "agents/codex/storage.hpp"
#include "util/text.hpp"

namespace agents::codex::trash_storage {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kBusyTimeout{3000};

// Bytes of a path component written as they are in a file URL; everything else is %XX.
bool plain_url_byte(unsigned char c) {
    // Control bytes, DEL and bytes from 0x80 up are encoded, so a non-ASCII character in UTF-8
    // becomes one %XX for each of its bytes.
    if (c < 0x20 || c >= 0x7f) return false;
    // A raw '?' would start the query part of the URL, '#' the fragment and '%' an escape, so a
    // file name holding one would lead to another file. '/' is refused because this judges bytes
    // within a component; file_url lets separators through itself.
    switch (c) {
        case ' ':
        case '"':
        case '#':
        case '%':
        case '/':
        case '<':
        case '>':
        case '?':
        case '\\':
        case '`':
        case '{':
        case '}':
            return false;
        default:
            return true;
    }
}

// Made of letters and digits alone, so it can enter SQL without quoting.
std::string alias(std::size_t i) {
    return fmt::format("db{}", i);
}

// Maps a database name back to the position of its alias. The answer fits the connection only if
// that was opened with the bundle's databases in the same order.
std::expected<std::size_t, std::string> position_of(const Bundle& bundle,
                                                    std::string_view database) {
    for (std::size_t i = 0; i < bundle.databases.size(); ++i) {
        if (bundle.databases[i] == database) return i;
    }
    return std::unexpected(std::string(kMissingDatabase));
}

std::string lossy_name(const fs::path& path) {
    return util::utf8_lossy(path.filename().native());
}

// Follows the storage class of the stored value, not the declared type of its column, so an
// integer kept in a text column stays an integer. NULL takes the default branch and gives a
// default Cell.
Cell cell_at(const sqlite::Statement& statement, int column) {
    switch (statement.column_type(column)) {
        case SQLITE_INTEGER:
            return *statement.integer(column);
        case SQLITE_FLOAT:
            return statement.real(column);
        case SQLITE_TEXT:
            // Copied because SQLite's column memory is valid only until the statement moves on.
            return std::string(statement.bytes(column));
        case SQLITE_BLOB: {
            const auto bytes = statement.bytes(column);
            return Blob{{bytes.begin(), bytes.end()}};
        }
        default:
            return {};
    }
}

}  // namespace

// The order fixes the aliases: with both databases present the state database is db0 and the
// history db1, but with no state database the history becomes db0. Positions are therefore looked
// up by name, not assumed.
std::vector<std::string> database_names(const fs::path& root) {
    std::vector<std::string> names;
    for (const auto prefix : {storage::kStatePrefix, storage::kHistoryPrefix}) {
        if (const auto db = storage::newest_db(root, prefix)) names.push_back(lossy_name(*db));
    }
    return names;
}

std::expected<std::string, std::string> file_url(const fs::path& path) {
    const std::string& text = path.native();
    if (text.empty() || text.front() != '/') {
        return std::unexpected(std::string(kInvalidDatabasePath));
    }
    std::string url = "file://";
    // Three characters a byte is the worst case, when each one is encoded.
    url.reserve(url.size() + text.size() * 3);
    // Separators stay; only the bytes inside each component are encoded.
    for (const char ch : text) {
        // A plain char may be signed, and a byte such as 0xE9 would then be negative; the cast
        // makes it come out as %E9.
        const auto c = static_cast<unsigned char>(ch);
        if (c == '/' || plain_url_byte(c)) {
            url += ch;
        } else {
            url += fmt::format("%{:02X}", c);
        }
    }
    return url;
}

std::expected<void, std::string> exec(const sqlite::Connection& connection, std::string_view sql) {
    auto statement = sqlite::Statement::prepare(connection, sql);
    if (!statement) return std::unexpected(std::move(statement.error()));
    for (;;) {
        auto row = statement->step();
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) return {};
    }
}

std::expected<sqlite::Connection, std::string> connect(const fs::path& root,
                                                       const std::vector<std::string>& names) {
    auto connection = sqlite::Connection::open_memory_for_attach(kBusyTimeout);
    if (!connection) return std::unexpected(std::move(connection.error().message));
    if (auto ok = exec(*connection, "PRAGMA foreign_keys = 1"); !ok)
        return std::unexpected(ok.error());
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto path = safe_path(root, names[i]);
        if (!path) return std::unexpected(std::move(path.error()));
        auto url = file_url(*path);
        if (!url) return std::unexpected(std::move(url.error()));
        auto attach = sqlite::Statement::prepare(*connection,
                                                 fmt::format("ATTACH DATABASE ?1 AS {}", alias(i)));
        if (!attach) return std::unexpected(std::move(attach.error()));
        // mode=rw opens an existing file and never creates one; SQLite's default would make an
        // empty database for a missing name. The '?' is added after encoding, so it is the one
        // that starts the query.
        if (auto bound = attach->bind_text(1, *url + "?mode=rw"); !bound) {
            return std::unexpected(std::move(bound.error()));
        }
        if (auto done = attach->step(); !done) return std::unexpected(std::move(done.error()));
    }
    return std::move(*connection);
}

// The name a"b becomes "a""b", so a quote inside a name cannot end the identifier early.
std::string quote(std::string_view identifier) {
    std::string out = "\"";
    for (const char c : identifier) {
        out += c;
        if (c == '"') out += '"';
    }
    out += '"';
    return out;
}

// Each comparison uses the same parameter, so one bind serves them all, and a row that matches
// through two columns is still selected once. No keys give an empty string, which is no valid
// WHERE clause; tables therefore leaves out tables without keys.
std::string scope(const std::vector<std::string>& keys) {
    std::string out;
    for (const auto& key : keys) {
        if (!out.empty()) out += " OR ";
        out += quote(key) + " = ?1";
    }
    return out;
}

// Names are compared exactly, case included, though SQLite itself ignores case in column names.
std::vector<std::string> key_columns(std::string_view table,
                                     const std::vector<std::string>& columns) {
    std::vector<std::string> keys;
    for (const auto& column : columns) {
        if (column == "thread_id" || column == "child_thread_id" || column == "parent_thread_id" ||
            (table == "threads" && column == "id")) {
            keys.push_back(column);
        }
    }
    return keys;
}

std::expected<std::vector<Table>, std::string> tables(const sqlite::Connection& connection,
                                                      const std::vector<std::string>& names,
                                                      std::string_view thread_id) {
    std::vector<Table> out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::vector<std::string> table_names;
        {
            // Internal tables such as sqlite_sequence are left out. The names are read to the end
            // and the statement closed with its block before the tables themselves are queried.
            auto list = sqlite::Statement::prepare(
                connection, fmt::format("SELECT name FROM {}.sqlite_master WHERE type='table' AND "
                                        "name NOT LIKE 'sqlite_%' ORDER BY name",
                                        alias(i)));
            if (!list) return std::unexpected(std::move(list.error()));
            for (;;) {
                auto row = list->step();
                if (!row) return std::unexpected(std::move(row.error()));
                if (!*row) break;
                table_names.emplace_back(list->bytes(0));
            }
        }
        for (const auto& name : table_names) {
            Table table{names[i], name, {}, {}, {}};
            {
                auto info = sqlite::Statement::prepare(
                    connection, fmt::format("PRAGMA {}.table_info({})", alias(i), quote(name)));
                if (!info) return std::unexpected(std::move(info.error()));
                for (;;) {
                    auto row = info->step();
                    if (!row) return std::unexpected(std::move(row.error()));
                    if (!*row) break;
                    table.columns.emplace_back(info->bytes(1));
                }
            }
            table.keys = key_columns(name, table.columns);
            if (table.keys.empty()) continue;

            // Naming the columns in this order makes cell c of a row belong to table.columns[c].
            std::string column_list;
            for (const auto& column : table.columns) {
                if (!column_list.empty()) column_list += ',';
                column_list += quote(column);
            }
            auto select = sqlite::Statement::prepare(
                connection, fmt::format("SELECT {} FROM {}.{} WHERE {}", column_list, alias(i),
                                        quote(name), scope(table.keys)));
            if (!select) return std::unexpected(std::move(select.error()));
            if (auto bound = select->bind_text(1, thread_id); !bound) {
                return std::unexpected(std::move(bound.error()));
            }
            const int width = static_cast<int>(table.columns.size());
            for (;;) {
                auto row = select->step();
                if (!row) return std::unexpected(std::move(row.error()));
                if (!*row) break;
                std::vector<Cell> cells;
                cells.reserve(table.columns.size());
                for (int c = 0; c < width; ++c) cells.push_back(cell_at(*select, c));
                table.rows.push_back(std::move(cells));
            }
            // A table is kept even when the thread has no rows in it, so the later delete and
            // count cover it too.
            out.push_back(std::move(table));
        }
    }
    return out;
}

// Selects afresh by key, not by the copied cells, so a row written since the copy is deleted as
// well unless the caller's transaction keeps writers out. The first failure ends the loop with
// earlier tables already emptied of the thread, which the caller has to roll back.
std::expected<void, std::string> remove_rows(const sqlite::Connection& connection,
                                             const Bundle& bundle) {
    for (const auto& table : bundle.tables) {
        const auto i = position_of(bundle, table.database);
        if (!i) return std::unexpected(i.error());
        auto statement = sqlite::Statement::prepare(
            connection, fmt::format("DELETE FROM {}.{} WHERE {}", alias(*i), quote(table.name),
                                    scope(table.keys)));
        if (!statement) return std::unexpected(std::move(statement.error()));
        if (auto bound = statement->bind_text(1, bundle.id); !bound) {
            return std::unexpected(std::move(bound.error()));
        }
        // One step is enough: a DELETE that returns no rows runs to its end in it.
        if (auto done = statement->step(); !done) return std::unexpected(std::move(done.error()));
    }
    return {};
}

std::expected<std::int64_t, std::string> count_rows(const sqlite::Connection& connection,
                                                    const Bundle& bundle, const Table& table) {
    const auto i = position_of(bundle, table.database);
    if (!i) return std::unexpected(i.error());
    auto statement = sqlite::Statement::prepare(
        connection, fmt::format("SELECT count(*) FROM {}.{} WHERE {}", alias(*i), quote(table.name),
                                scope(table.keys)));
    if (!statement) return std::unexpected(std::move(statement.error()));
    if (auto bound = statement->bind_text(1, bundle.id); !bound) {
        return std::unexpected(std::move(bound.error()));
    }
    auto row = statement->step();
    if (!row) return std::unexpected(std::move(row.error()));
    // count(*) without grouping yields exactly one row, so the zeros are mere fallbacks.
    return *row ? statement->integer(0).value_or(0) : 0;
}

}  // namespace agents::codex::trash_storage
