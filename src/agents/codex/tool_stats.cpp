/*
 * Turns the tool calls of one rollout segment into usage records and finds the MCP tools that
 * code-mode scripts ran. A started call that has an identity and is an exec, shell or MCP call
 * waits in a table; completed items are counted at once and mark the waiting calls they stand for.
 * At the end, finish gives each call still waiting to the first model call that carries its
 * identity, or to a turn of its own if its output arrived and no model call names it. The open
 * calls are shared by start, end and complete, so these must be fed in line order. The second half
 * pairs an exec script, registered first, with its later output to record the MCP tools called
 * inside it.
 */
#include "agents/codex/tool_stats.hpp"

#include <simdjson.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>

#include "usage/shell.hpp"

namespace agents::codex::tool_records {

// A blank id counts as no identity, since calls with the same blank text would otherwise share one
// waiting entry and only the first would be counted.
std::optional<std::string_view> call_identity(const Json& payload) {
    auto id = text_member(payload, keys::call_id);
    if (!id || !non_blank(*id)) return std::nullopt;
    return id;
}

namespace {

using ::usage::types::CallRecord;
using ::usage::types::Turn;

// The match is exact and case-sensitive. "exec" is not in the list because start_call and defers
// test it separately, as a kind of its own.
bool shell_name(std::string_view name) {
    constexpr std::array<std::string_view, 4> kNames = {"Bash", "shell", "BashTool",
                                                        "exec_command"};
    return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

// Compared with the last path part of the program, so "/bin/zsh" matches as "zsh".
constexpr std::array<std::string_view, 6> kShells = {"bash", "zsh", "sh", "fish", "dash", "ksh"};

// ["/bin/zsh", "-lc", script] gives the script; other lists of texts their words joined.
std::optional<std::string> word_list_command(const std::vector<std::string_view>& words) {
    if (words.empty()) return std::nullopt;
    // Only the exact form of shell, flag and script is unwrapped. ["bash", "-lc", "ls -la"] gives
    // "ls -la", while ["bash", "-l", "-c", "ls"] has four words and is joined to "bash -l -c ls".
    if (words.size() == 3) {
        const std::string_view program = words[0];
        const std::string_view flag = words[1];
        const std::size_t slash = program.rfind('/');
        const std::string_view shell =
            slash == std::string_view::npos ? program : program.substr(slash + 1);
        if ((flag == "-lc" || flag == "-c" || flag == "-ic") &&
            std::find(kShells.begin(), kShells.end(), shell) != kShells.end()) {
            return std::string(words[2]);
        }
    }
    // Words are joined without quoting, so a word that holds spaces can no longer be told from
    // several words. Empty words at the front add no space: ["", "ls"] gives "ls".
    std::string joined;
    for (const std::string_view part : words) {
        if (!joined.empty()) joined.push_back(' ');
        joined += part;
    }
    return joined;
}

// One element that is no text rejects the whole list instead of being skipped, which would shift
// the words and could make another list look like a shell wrapper.
std::optional<std::string> word_list_command(const Json& command) {
    if (!command.is_array() || command.empty()) return std::nullopt;
    std::vector<std::string_view> words;
    words.reserve(command.size());
    for (const Json& part : command) {
        if (!part.is_string()) return std::nullopt;
        // The views borrow the strings inside `command`; that is enough because the joined or
        // unwrapped result is a copy.
        words.emplace_back(part.get_ref<const std::string&>());
    }
    return word_list_command(words);
}

// Wraps a record in a turn so that a tool use without a model call can stand in the list of turns
// beside the real ones.
Turn tool_only_turn(std::int64_t time_ms, CallRecord record) {
    Turn turn;
    turn.timestamp_ms = time_ms;
    turn.calls.push_back(std::move(record));
    return turn;
}

}  // namespace

// The command words of arguments {"command": [...]} read in place: the words when the
// member is a list of texts, no words (an empty result) when it is a list of anything else,
// nothing when the arguments are not such an object or not plain JSON. The words point into
// this thread's parser and last until its next document.
static std::optional<std::vector<std::string_view>> command_words(std::string_view arguments) {
    namespace od = simdjson::ondemand;
    thread_local od::parser parser;
    // One padded copy per thread, reused: the arguments have no padding of their own.
    thread_local std::string padded;
    // simdjson may read past the end of its input, so the copy gets SIMDJSON_PADDING extra bytes.
    // The view below gives the length without them and the capacity with them, so the zeros are
    // never parsed as JSON.
    padded.assign(arguments);
    padded.append(simdjson::SIMDJSON_PADDING, '\0');
    const simdjson::padded_string_view view(padded.data(), arguments.size(), padded.size());
    od::document doc;
    // Here and below an empty optional means "not decided", and shell_command_word goes on to the
    // slower JSON reader. An engaged but empty list is a final answer.
    if (parser.iterate(view).get(doc)) return std::nullopt;
    od::object object;
    if (doc.get_object().get(object)) return std::nullopt;
    std::optional<std::vector<std::string_view>> words;
    for (auto field : object) {
        std::string_view key;
        if (field.unescaped_key().get(key)) return std::nullopt;
        // The loop goes on after a match because a later "command" replaces an earlier one:
        // {"command": ["a"], "command": ["b"]} gives "b". A "command" that is no list, wherever it
        // stands, leaves the decision to the JSON reader.
        if (key != "command") continue;
        od::value value;
        if (field.value().get(value)) return std::nullopt;
        od::json_type type;
        if (value.type().get(type)) return std::nullopt;
        if (type != od::json_type::array) return std::nullopt;
        words.emplace();
        od::array array;
        if (value.get_array().get(array)) return std::nullopt;
        for (auto element : array) {
            std::string_view word;
            if (element.get_string().get(word)) {
                // Clearing keeps the optional engaged, which tells the caller that a list was
                // found but cannot be used as words.
                words->clear();
                break;
            }
            words->push_back(word);
        }
        // The last "command" counts, as in the JSON reader.
    }
    // A buffer grown past 1 MiB is released, so one huge call does not hold that memory for the
    // life of the thread. The words stay valid, since simdjson unescapes strings into the parser's
    // own buffer and not into this one.
    if (padded.capacity() > (std::size_t{1} << 20)) std::string().swap(padded);
    return words;
}

// Tries the fast reader, then the full JSON reader, then the plain-text reader. {"command":
// ["bash", "-lc", "git status"]} yields the line "git status", whose first token is the result.
// Without a "[" there can be no list, so both JSON steps are skipped.
std::optional<std::string> shell_command_word(std::string_view arguments) {
    if (arguments.find('[') != std::string_view::npos) {
        if (const auto words = command_words(arguments)) {
            // An empty list or one with other values than texts ends here without a word; the
            // plain-text reader must not guess one from the raw JSON.
            if (words->empty()) return std::nullopt;
            auto line = word_list_command(*words);
            if (!line) return std::nullopt;
            return ::usage::shell::first_token_of(*line);
        }
        // Reached when the fast reader could not parse the text, found no "command" or found one
        // that is no list.
        if (const auto parsed = parse_json_lossy(arguments)) {
            if (const Json* command = member(*parsed, "command"); command && command->is_array()) {
                auto line = word_list_command(*command);
                if (!line) return std::nullopt;
                return ::usage::shell::first_token_of(*line);
            }
        }
    }
    return ::usage::shell::extract_first_command(arguments);
}

// Both callers pass "codex:tool:" and the call's id, so a call gets the same record id whether it
// was counted by its completed item or only at the end of the segment.
CallRecord tool_only_record(std::string id) {
    CallRecord record;
    record.count = 0;
    record.price_source = ::usage::types::PriceSource::reader;
    record.id = std::move(id);
    return record;
}

// Moves its texts into the record, so it may run only once for each tool.
void FallbackTool::apply(CallRecord& record) && {
    switch (kind) {
        case Kind::exec:
            record.tools.emplace_back(kExecTool);
            break;
        case Kind::shell:
            record.tools.push_back(std::move(name));
            if (command) record.shell_commands.push_back(std::move(*command));
            break;
        case Kind::mcp:
            // The joined name must be built before `name` is moved into the server list on the
            // next line. Server "docs" and tool "search" give "mcp__docs__search".
            record.tools.push_back("mcp__" + name + "__" + tool);
            record.mcp_servers.push_back(std::move(name));
            break;
    }
}

std::optional<std::string> Statistics::start(std::string_view name, const Json& payload,
                                             std::string_view arguments, std::int64_t time_ms) {
    std::optional<std::string> word;
    // The arguments are parsed only for shell tools, as no other kind uses the word.
    if (shell_name(name)) word = shell_command_word(arguments);
    return start_call(name, payload, call_identity(payload), word, time_ms);
}

std::optional<std::string> Statistics::start_call(std::string_view name, const Json& payload,
                                                  std::optional<std::string_view> id,
                                                  const std::optional<std::string>& command_word,
                                                  std::int64_t time_ms) {
    if (!id) return std::nullopt;
    return start_call(name, text_member(payload, "namespace"), id, command_word, time_ms);
}

std::optional<std::string> Statistics::start_call(std::string_view name,
                                                  std::optional<std::string_view> name_space,
                                                  std::optional<std::string_view> id,
                                                  const std::optional<std::string>& command_word,
                                                  std::int64_t time_ms) {
    if (!id) return std::nullopt;
    // The call is opened before its kind is known, so that tools which are not deferred also count
    // as running. OpenCalls::wrapper relies on this when it looks for the only running call.
    open.start(*id, name);
    FallbackTool fallback;
    // The order exec, shell, MCP decides the kind. A call that is none of them gives no identity
    // back, and the reader counts it at once.
    if (name == kExecTool) {
        fallback.kind = FallbackTool::Kind::exec;
    } else if (shell_name(name)) {
        fallback.kind = FallbackTool::Kind::shell;
        fallback.name = std::string(name);
        fallback.command = command_word;
    } else if (auto mcp = mcp_identity(name, name_space)) {
        fallback.kind = FallbackTool::Kind::mcp;
        fallback.name = std::move(mcp->first);
        fallback.tool = std::move(mcp->second);
    } else {
        return std::nullopt;
    }
    // The first call with an identity keeps its time and contribution.
    auto [entry, added] = fallbacks_.try_emplace(*id, util::string_hash(*id));
    if (added) {
        entry->value.time_ms = time_ms;
        entry->value.tool = std::move(fallback);
    }
    // A repeated id is returned too, so several records may carry it; finish picks the first of
    // them.
    return std::string(*id);
}

// Must accept the same calls as the chain in start_call. A new deferred kind has to be added in
// both, or a reader that asks here beforehand would disagree with the statistics.
bool Statistics::defers(std::string_view name, std::optional<std::string_view> name_space) {
    return name == kExecTool || shell_name(name) || mcp_identity(name, name_space).has_value();
}

void Statistics::end(const Json& payload) {
    end_call(call_identity(payload));
}

// The call is closed whatever its kind, but only a deferred one has an entry to mark. That mark
// lets finish count a call that no model call carries.
void Statistics::end_call(std::optional<std::string_view> id) {
    if (!id) return;
    const std::string key(*id);
    open.finish(key);
    if (auto* entry = fallbacks_.find(key, util::string_hash(key))) entry->value.ended = true;
}

// Uses nothing but the item, so it can run apart from the statistics' state. For an item that is
// no tool the other members stay empty, and complete ignores it.
CompletedItem read_completed(const Json& item) {
    CompletedItem out;
    out.tool = CompletedTool::read(item);
    if (!out.tool) return out;
    out.candidates = wrapper_candidates(item);
    if (const auto* command = std::get_if<CommandTool>(&out.tool->tool)) {
        out.command_word = ::usage::shell::extract_first_command(command->command);
    }
    return out;
}

void Statistics::complete(const Json& item, std::int64_t time_ms,
                          std::vector<::usage::types::RecordedMcpCall>& recorded) {
    complete(read_completed(item), time_ms, recorded);
}

void Statistics::complete(CompletedItem item, std::int64_t time_ms,
                          std::vector<::usage::types::RecordedMcpCall>& recorded) {
    auto& tool = item.tool;
    if (!tool) return;
    const std::string& id = tool->id();
    // An item completed twice counts once.
    if (!completed_.insert(id)) return;
    // The wrapper is looked up in the calls open at this moment, so the item must arrive before
    // the reader clears them at the end of the turn.
    auto wrapper = open.wrapper(item.candidates, id);
    // Remembered so that the wrapping call is not counted as well. If exec call "c1" runs command
    // "c2", only the command counts, and finish drops the waiting entry of "c1".
    if (wrapper) wrappers_.insert(*wrapper);

    if (auto* mcp = std::get_if<McpTool>(&tool->tool)) {
        ::usage::types::RecordedMcpCall call;
        // A call made inside an exec script is traced to that script's call, and a direct one to
        // itself.
        call.origin = wrapper ? *wrapper : id;
        // This prefix differs from the "codex:mcp-output:" of OutputEvidence, so ids from the two
        // sources cannot collide.
        call.call_id = "codex:mcp-item:" + id;
        call.tool = mcp_tool_name(mcp->server, mcp->tool);
        call.server = mcp->server;
        call.server_label = mcp->app_name;
        call.timestamp_ms = time_ms;
        call.standalone = true;
        recorded.push_back(std::move(call));
        return;
    }
    // A command becomes a turn under the fixed name "exec_command", whatever name its original
    // call had. The turn is held back in turns_ until finish.
    CallRecord record = tool_only_record("codex:tool:" + id);
    record.tools.emplace_back("exec_command");
    if (item.command_word) record.shell_commands.push_back(std::move(*item.command_word));
    turns_.push_back(tool_only_turn(time_ms, std::move(record)));
}

// Works in a fixed order: mark what is already counted, let records claim the waiting calls,
// attach them, append the turns of completed commands, then append the calls nobody claimed. It
// uses up the statistics and may run only once.
void Statistics::finish(std::vector<Turn>& turns) && {
    // A call whose item was counted, or that wrapped a counted item, adds nothing more.
    bool waiting = false;
    // Completed items and wrappers can turn up after the call they settle, so this is decided only
    // now that all lines have been read. If nothing is left waiting, the claiming pass and the
    // search for leftover calls are skipped.
    for (std::size_t i = 0; i < fallbacks_.size(); ++i) {
        auto& entry = fallbacks_.entry(i);
        entry.value.done =
            completed_.contains(entry.key, entry.hash) || wrappers_.contains(entry.key, entry.hash);
        waiting = waiting || !entry.value.done;
    }
    // A deferred call goes to the first record that carries its identity. The records look
    // their identities up on the pool, in two passes over the turns: the first finds each
    // call's first record, the second has that record alone take the call.
    const auto place = [](std::size_t turn, std::size_t call) {
        // Puts the turn in the high 32 bits, so comparing two places compares turns first and then
        // calls: turn 2, call 5 gives 8589934597. This needs fewer than 2^32 calls in a turn.
        // kNoRecord has all bits set and so compares above real places.
        return (static_cast<std::uint64_t>(turn) << 32) | call;
    };
    // Visits each record with pending identities once, in chunks of about 64 turns that may run at
    // the same time. The visitor may change its own record freely, but table entries are shared
    // between records.
    const auto each_record = [&](auto&& visit) {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, turns.size(), 64),
                          [&](const tbb::blocked_range<std::size_t>& range) {
                              for (std::size_t t = range.begin(); t != range.end(); ++t) {
                                  auto& calls = turns[t].calls;
                                  for (std::size_t c = 0; c < calls.size(); ++c) {
                                      if (!calls[c].extra_names.empty()) {
                                          visit(calls[c], place(t, c));
                                      }
                                  }
                              }
                          });
    };
    // Gives null both for an identity without an entry and for a call already counted, so either
    // is passed over.
    const auto live = [this](const std::string& id) -> Entry* {
        Entry* entry = fallbacks_.find(id, util::string_hash(id));
        return entry != nullptr && !entry->value.done ? entry : nullptr;
    };
    if (waiting) {
        each_record([&](const CallRecord& record, std::uint64_t at) {
            for (const std::string& id : record.extra_names) {
                Entry* entry = live(id);
                if (entry == nullptr) continue;
                auto& first = entry->value.record;
                std::uint64_t seen = first.load(std::memory_order_relaxed);
                // Keeps the smallest place under concurrent claims. A failed exchange reloads
                // `seen`, and the loop stops once a smaller place is stored: if 7 and 3 compete, 3
                // remains in either order. Relaxed order is enough because only the number itself
                // matters.
                while (at < seen &&
                       !first.compare_exchange_weak(seen, at, std::memory_order_relaxed)) {
                }
            }
        });
    }
    // The pool's tasks end before parallel_for returns, so every claim is seen here.
    each_record([&](CallRecord& record, std::uint64_t at) {
        // The identities are taken out even when nothing waits, so that no record leaves here with
        // pending names. The clear is needed because a moved-from vector has no guaranteed
        // content.
        std::vector<std::string> pending = std::move(record.extra_names);
        record.extra_names.clear();
        if (!waiting) return;
        for (const std::string& id : pending) {
            Entry* entry = live(id);
            if (entry == nullptr || entry->value.attached ||
                entry->value.record.load(std::memory_order_relaxed) != at) {
                continue;
            }
            entry->value.attached = true;
            std::move(entry->value.tool).apply(record);
        }
    });
    // Appended only after both passes, because growing `turns` earlier would move the records
    // while the pool works on them.
    for (Turn& turn : turns_) turns.push_back(std::move(turn));
    // A call that started and ended but never reached a model call still counts as a tool
    // use; one that never ended counts nowhere. In order of identity, whatever the hashing.
    std::vector<Entry*> left;
    // The pointers collected here stay valid because nothing is added to the table before it is
    // cleared.
    for (std::size_t i = 0; i < fallbacks_.size() && waiting; ++i) {
        auto& entry = fallbacks_.entry(i);
        if (!entry.value.done && entry.value.ended &&
            entry.value.record.load(std::memory_order_relaxed) == Deferred::kNoRecord) {
            left.push_back(&entry);
        }
    }
    std::sort(left.begin(), left.end(),
              [](const Entry* a, const Entry* b) { return a->key < b->key; });
    for (Entry* entry : left) {
        CallRecord record = tool_only_record("codex:tool:" + std::string(entry->key));
        std::move(entry->value.tool).apply(record);
        // The turn takes the time at which the call started, not the time of its output.
        turns.push_back(tool_only_turn(entry->value.time_ms, std::move(record)));
    }
    // The texts of the attached and leftover calls were moved out, so the entries are of no
    // further use.
    fallbacks_.clear();
}

}  // namespace agents::codex::tool_records

namespace agents::codex::mcp {

namespace {

// Matches a start such as text(await tools.mcp__docs__search({q: "x", n: 3})) and captures the
// tool name as group 1. Values may be quoted strings, plain digits, true, false or null; nested
// objects, lists, negative numbers and decimals do not match.
constexpr std::string_view kDirectCall =
    R"(^\s*text\(\s*await\s+tools\.(mcp__[A-Za-z0-9_]+)\(\s*(?:\{\s*(?:[A-Za-z_$][A-Za-z0-9_$]*\s*:\s*(?:"(?:[^"\\\r\n]|\\[^\r\n])*"|'(?:[^'\\\r\n]|\\[^\r\n])*'|[0-9]+|true|false|null)\s*,?\s*)*\}\s*)?\)\s*\)[ \t]*(?:;|\r?\n|$))";

// The header must start with the first text and end with the second; what stands between them is
// not checked.
constexpr std::string_view kScriptHead = "Script completed\nWall time ";
constexpr std::string_view kScriptTail = "\nOutput:\n";

// An "omitted_calls" that is an integer above 0.
bool positive_integer(const Json* value) {
    if (value == nullptr) return false;
    // Unsigned is tested first because is_number_integer is also true for unsigned values, and one
    // above the signed 64-bit maximum would be misread by the signed branch. A float such as 2.0
    // gives false.
    if (value->is_number_unsigned()) return value->get<std::uint64_t>() > 0;
    if (value->is_number_integer()) return value->get<std::int64_t>() > 0;
    return false;
}

// An executed call whose name or list was cut short by the recorder.
bool truncated(const Json& element) {
    // The mark sits inside the call's own "arguments". Its name length alone is enough to reject
    // the call, while a count of omitted calls must be above 0.
    const Json* mark = member_at(element, {"arguments", "_codex_executed_tool_call_truncated"});
    if (mark == nullptr || !mark->is_object()) return false;
    return member(*mark, "original_name_bytes") != nullptr ||
           positive_integer(member(*mark, "omitted_calls"));
}

std::optional<std::string_view> input_text(const Json& item) {
    if (text_member(item, "type") != std::optional<std::string_view>(kInputText)) {
        return std::nullopt;
    }
    return text_member(item, "text");
}

// The output of a script that printed one MCP tool result: a header item and the result's
// JSON, whose "content" is a non-empty list of typed items.
bool direct_call_output(const Json& payload) {
    const Json* output = member(payload, "output");
    // An output that is plain text or has a single item is refused. Items after the second are not
    // looked at.
    if (output == nullptr || !output->is_array() || output->size() < 2) return false;
    const auto head = input_text((*output)[0]);
    if (!head || head->size() <= 26 || !head->starts_with(kScriptHead) ||
        !head->ends_with(kScriptTail)) {
        return false;
    }
    const auto body = input_text((*output)[1]);
    if (!body) return false;
    const auto result = parse_json_lossy(*body);
    if (!result) return false;
    const Json* content = member(*result, "content");
    if (content == nullptr || !content->is_array() || content->empty()) return false;
    return std::all_of(content->begin(), content->end(),
                       [](const Json& item) { return text_member(item, "type").has_value(); });
}

}  // namespace

// A static local is initialized once even when several threads arrive together, which matters
// because scripts may be read on other threads.
const util::regex::Regex& legacy_direct_call() {
    static const util::regex::Regex direct = util::regex::Regex::must(kDirectCall);
    return direct;
}

// "mcp__docs__search" gives ("docs", "search") and "mcp__a__b__c" gives ("a", "b__c"). "mcp____x"
// has no server and "mcp__docs__" no tool, so both give nothing. The parts are views into `name`
// and live no longer than it.
std::optional<std::pair<std::string_view, std::string_view>> split_mcp_name(std::string_view name) {
    constexpr std::string_view kPrefix = "mcp__";
    if (!name.starts_with(kPrefix)) return std::nullopt;
    const std::string_view rest = name.substr(kPrefix.size());
    const std::size_t split = rest.find("__");
    if (split == std::string_view::npos || split == 0 || split + 2 >= rest.size()) {
        return std::nullopt;
    }
    return std::pair{rest.substr(0, split), rest.substr(split + 2)};
}

void OutputEvidence::register_call(std::string_view name, const Json& payload) {
    if (name != "exec") return;
    const auto id = text_member(payload, keys::call_id);
    if (!id || id->empty()) return;
    register_exec(*id, direct_tool(text_member(payload, "input")));
}

std::optional<std::string> OutputEvidence::direct_tool(std::optional<std::string_view> script) {
    if (!script) return std::nullopt;
    if (const auto match = legacy_direct_call().search(*script)) {
        const std::string_view tool = match->str(*script, 1);
        // The pattern also accepts names without a tool part, such as "mcp__docs", which cannot be
        // split and are dropped here.
        if (split_mcp_name(tool)) return std::string(tool);
    }
    return std::nullopt;
}

void OutputEvidence::register_exec(std::string_view id, std::optional<std::string> direct) {
    // A script without a direct tool is registered as well, with no value. As the first entry
    // stays, a later call with the same id cannot give it one.
    if (id.empty()) return;
    // The first registration stays.
    if (!registered_.contains(id)) registered_.emplace(std::string(id), std::move(direct));
}

// Prefers the list of executed calls in the metadata. Only without a cell id or such a list does
// it fall back to the tool found in the registered script, and then the output must also look like
// that tool's result.
void OutputEvidence::add_output(const Json& payload, std::int64_t time_ms,
                                std::vector<::usage::types::RecordedMcpCall>& recorded) {
    const auto id = text_member(payload, keys::call_id);
    if (!id) return;
    const Json* meta = member(payload, keys::metadata_passthrough);
    std::optional<std::string_view> cell;
    const Json* executed = nullptr;
    if (meta != nullptr) {
        cell = text_member(*meta, "cell_id");
        // An empty cell id is treated as missing, which leads to the fallback.
        if (cell && cell->empty()) cell.reset();
        executed = member(*meta, "executed_tool_calls");
    }

    std::vector<std::pair<std::size_t, std::string_view>> candidates;
    if (cell && executed != nullptr && executed->is_array()) {
        for (std::size_t i = 0; i < executed->size(); ++i) {
            const Json& element = (*executed)[i];
            const auto name = text_member(element, "name");
            if (!name || truncated(element)) continue;
            candidates.emplace_back(i, *name);
        }
        // The list is the better source even when all its entries are cut short, so the script is
        // not consulted. The id is not marked as recorded either, and a later output with the same
        // id can still count.
        if (candidates.empty()) return;
    } else {
        // Works only if the exec call was registered before its output arrived.
        const auto it = registered_.find(*id);
        if (it == registered_.end() || !it->second || !direct_call_output(payload)) return;
        candidates.emplace_back(0, *it->second);
    }
    // Marks the id once there are candidates, so a repeated output adds nothing, even if none of
    // the names below can be split.
    if (!recorded_.emplace(*id).second) return;

    for (const auto& [index, name] : candidates) {
        const auto parts = split_mcp_name(name);
        if (!parts) continue;
        ::usage::types::RecordedMcpCall call;
        call.origin = std::string(cell ? *cell : *id);
        // The index is the place in the executed list, not a running count. If entry 0 was cut
        // short and entry 1 is used, call "c1" gives "codex:mcp-output:c1:1".
        call.call_id = "codex:mcp-output:" + std::string(*id) + ":" + std::to_string(index);
        // Keeps the full "mcp__" name, unlike calls from completed items, which use the form of
        // mcp_tool_name.
        call.tool = std::string(name);
        call.server = std::string(parts->first);
        call.timestamp_ms = time_ms;
        call.standalone = false;
        recorded.push_back(std::move(call));
    }
}

}  // namespace agents::codex::mcp
