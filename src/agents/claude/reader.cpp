#include "agents/claude/reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "agents/caches.hpp"
#include "agents/claude/format.hpp"
#include "agents/claude/prompt_refs.hpp"
#include "agents/claude/record.hpp"
#include "agents/claude/subagents.hpp"
#include "agents/identity.hpp"
#include "agents/session_cut.hpp"
#include "engine/line_budget.hpp"
#include "engine/ordered_lines.hpp"
#include "engine/ranges.hpp"
#include "engine/session_budget.hpp"
#include "history/sandbox.hpp"
#include "transcript/postprocess.hpp"
#include "util/flat_string_map.hpp"
#include "util/path_text.hpp"

namespace agents::claude {

namespace {

constexpr std::int32_t kNone = -1;

// Every uuid seen in the file (as a record's own or as a parent), interned
// once so that the turn walk compares integers. Interning runs in file order
// on one thread while the pool converts the lines ahead: the key's hash comes
// from the pool with its line, and no uuid costs an allocation of its own.
class UuidTable {
  public:
    explicit UuidTable(std::size_t expected) {
        index_.reserve(expected);
        parent_.reserve(expected);
        in_map_.reserve(expected);
    }

    std::int32_t intern(std::string_view uuid, std::uint64_t hash) {
        auto [entry, added] = index_.try_emplace(uuid, hash);
        if (added) {
            parent_.push_back(kNone);
            in_map_.push_back(false);
        }
        return static_cast<std::int32_t>(entry->position);
    }
    std::size_t size() const { return index_.size(); }

    // The first record with a uuid decides its parent.
    void record(std::int32_t id, std::int32_t parent) {
        if (in_map_[static_cast<std::size_t>(id)]) return;
        in_map_[static_cast<std::size_t>(id)] = true;
        parent_[static_cast<std::size_t>(id)] = parent;
    }
    bool in_map(std::int32_t id) const { return in_map_[static_cast<std::size_t>(id)]; }
    std::int32_t parent(std::int32_t id) const { return parent_[static_cast<std::size_t>(id)]; }
    std::string_view text(std::int32_t id) const {
        return index_.entry(static_cast<std::size_t>(id)).key;
    }

  private:
    struct Nothing {};
    util::FlatStringMap<Nothing> index_;
    std::vector<std::int32_t> parent_;
    std::vector<bool> in_map_;
};

struct ChildRef {
    std::size_t message;
    // The agent's identity; for a workflow's run, the run's, whose agents the link names.
    std::string agent_id;
    bool workflow = false;
};

// The calls whose results name a child: a sub-agent's (Task, Agent) or a workflow's run.
bool spawns_child(const types::Block& b, bool workflow) {
    if (workflow) return b.tool_name == format::kWorkflowTool;
    return b.tool_name == "Task" || b.tool_name == "Agent";
}

bool is_final_answer(const Record& r, const types::Msg& msg) {
    if (msg.role != "assistant" || r.message.stop_reason != "end_turn") return false;
    bool text = false;
    for (const types::Block& b : msg.blocks) {
        if (b.kind == "tool_use") return false;
        if (b.kind == "text") text = true;
    }
    return text;
}

// Where each uuid's turn begins: the first editable prompt on its chain of parents, none
// when the chain ends, leaves the file's records or turns back on itself. A uuid's anchor
// depends on the graph alone, so anchors found once stay valid while records only add uuids
// that nothing read before named.
class TurnAnchors {
  public:
    void grow(std::size_t uuids) {
        turn_start_.resize(uuids, false);
        memo_.resize(uuids, kUnknown);
        seen_.resize(uuids, 0);
    }
    void mark(std::int32_t id) { turn_start_[static_cast<std::size_t>(id)] = true; }

    std::int32_t anchor(std::int32_t id, const UuidTable& uuids) {
        ++walk_;
        path_.clear();
        std::int32_t cur = id;
        std::int32_t anchor = kNone;
        while (true) {
            const auto c = static_cast<std::size_t>(cur);
            if (turn_start_[c]) {
                anchor = cur;
                break;
            }
            if (memo_[c] != kUnknown) {
                anchor = memo_[c];
                break;
            }
            if (seen_[c] == walk_ || !uuids.in_map(cur)) {
                anchor = kNone;
                break;
            }
            seen_[c] = walk_;
            path_.push_back(cur);
            const std::int32_t parent = uuids.parent(cur);
            if (parent == kNone) {
                anchor = kNone;
                break;
            }
            cur = parent;
        }
        for (std::int32_t p : path_) memo_[static_cast<std::size_t>(p)] = anchor;
        return anchor;
    }

  private:
    static constexpr std::int32_t kUnknown = -2;
    std::vector<bool> turn_start_;
    std::vector<std::int32_t> memo_;
    std::vector<std::uint32_t> seen_;
    std::uint32_t walk_ = 0;
    std::vector<std::int32_t> path_;
};

// `ids[i]` is the interned uuid of message i (kNone without one).
void assign_turns(std::span<types::Msg> msgs, std::span<const std::int32_t> ids,
                  const UuidTable& uuids, bool in_subagents_dir, TurnAnchors& anchors) {
    anchors.grow(uuids.size());
    for (std::size_t i = 0; i < msgs.size(); ++i) {
        if (ids[i] != kNone && is_editable_user_prompt(msgs[i], in_subagents_dir)) {
            anchors.mark(ids[i]);
        }
    }
    for (std::size_t i = 0; i < msgs.size(); ++i) {
        if (ids[i] == kNone) continue;
        const std::int32_t anchor = anchors.anchor(ids[i], uuids);
        if (anchor != kNone) {
            msgs[i].turn_id.emplace(uuids.text(anchor));
        } else {
            msgs[i].turn_id.reset();
        }
    }
}

const types::Block* single_tool_result(const types::Msg& m) {
    const types::Block* found = nullptr;
    for (const types::Block& b : m.blocks) {
        if (b.kind != "tool_result") continue;
        if (found) return nullptr;
        found = &b;
    }
    return found;
}

bool spawns(const types::Msg& candidate, const types::Msg& result_msg, const std::string& tool_id,
            bool workflow) {
    if (candidate.turn_id && result_msg.turn_id && *candidate.turn_id != *result_msg.turn_id)
        return false;
    if (candidate.role != "assistant") return false;
    for (const types::Block& b : candidate.blocks) {
        if (b.kind == "tool_use" && b.tool_id == tool_id && spawns_child(b, workflow)) return true;
    }
    return false;
}

// `ids` and `parents` hold the interned uuid and parentUuid of each message; `path` is the
// session's file, beside which a workflow's run keeps its agents.
void attach_read_child_refs(std::vector<types::Msg>& msgs, const std::vector<ChildRef>& refs,
                            const std::vector<std::int32_t>& ids,
                            const std::vector<std::int32_t>& parents, std::size_t uuid_count,
                            std::string_view path) {
    if (refs.empty()) return;
    // Messages by uuid (first index, how many) and spawning calls by tool id.
    std::vector<std::pair<std::size_t, std::size_t>> by_uuid(uuid_count, {0, 0});
    std::unordered_map<std::string_view, std::vector<std::size_t>> spawners;
    for (std::size_t i = 0; i < msgs.size(); ++i) {
        const types::Msg& m = msgs[i];
        if (ids[i] != kNone) {
            auto& slot = by_uuid[static_cast<std::size_t>(ids[i])];
            if (slot.second++ == 0) slot.first = i;
        }
        if (m.role != "assistant") continue;
        for (const types::Block& b : m.blocks) {
            if (b.kind == "tool_use" && b.tool_id &&
                (spawns_child(b, false) || spawns_child(b, true))) {
                auto& list = spawners[*b.tool_id];
                if (list.empty() || list.back() != i) list.push_back(i);
            }
        }
    }
    std::vector<std::pair<std::size_t, std::string>> accepted;
    std::unordered_set<std::string_view> linked_runs;
    for (const ChildRef& ref : refs) {
        const types::Msg& m = msgs[ref.message];
        const types::Block* result = single_tool_result(m);
        if (!result || !result->tool_id) continue;
        const std::string& tool_id = *result->tool_id;
        bool linked = false;
        const std::int32_t parent = parents[ref.message];
        const std::size_t parent_count =
            parent == kNone ? 0 : by_uuid[static_cast<std::size_t>(parent)].second;
        if (parent_count > 0) {
            if (parent_count != 1) continue;
            if (!spawns(msgs[by_uuid[static_cast<std::size_t>(parent)].first], m, tool_id,
                        ref.workflow))
                continue;
            linked = true;
        } else {
            std::size_t passing = 0;
            if (auto it = spawners.find(tool_id); it != spawners.end()) {
                for (std::size_t c : it->second) {
                    if (c >= ref.message) break;
                    if (spawns(msgs[c], m, tool_id, ref.workflow)) ++passing;
                }
            }
            linked = passing == 1;
        }
        if (!linked || !is_agent_identity(ref.agent_id)) continue;
        if (!ref.workflow) {
            accepted.emplace_back(ref.message, ref.agent_id);
            continue;
        }
        // A run resumed later is named again by the later call's result: its agents are
        // linked once, from the call that started it, so that what a file of many such
        // results links stays that of the runs on disk.
        if (!linked_runs.insert(ref.agent_id).second) continue;
        for (std::string& agent : workflow_run_agents(path, ref.agent_id))
            accepted.emplace_back(ref.message, std::move(agent));
    }
    for (auto& [index, agent] : accepted) {
        for (types::Block& b : msgs[index].blocks) {
            if (b.kind == "tool_result") {
                b.child_thread_ids.push_back(std::move(agent));
                break;
            }
        }
    }
}

void order_compacted(std::vector<types::Msg>& msgs) {
    bool compact = false;
    for (const types::Msg& m : msgs) {
        if (!m.timestamp) return;
        if (m.meta_kind == "compact") compact = true;
    }
    if (!compact) return;
    std::stable_sort(msgs.begin(), msgs.end(), [](const types::Msg& a, const types::Msg& b) {
        return *a.timestamp < *b.timestamp;
    });
}

}  // namespace

namespace {

// What one line contributes; lines of a batch are converted in parallel and
// then taken in file order.
struct LineResult {
    bool has_uuid = false;
    std::string uuid;
    std::optional<std::string> parent;
    // The keys' hashes for the uuid table, taken here on the pool.
    std::uint64_t uuid_hash = 0;
    std::uint64_t parent_hash = 0;
    std::optional<types::Msg> msg;
    std::optional<std::string> agent_id;
    std::optional<std::string> run_id;  // of a workflow the record's tool result started
    std::optional<std::string> cwd;     // of a user message: where its relative paths point
    // What keeping this line costs the read (engine/session_budget.hpp).
    std::uint64_t cost = 0;
    std::uint64_t line = 0;
};

// Where the newest part of a session cut short may begin: a prompt the user typed.
bool is_prompt(const types::Msg& msg) {
    return msg.role == "user" && !msg.meta_kind &&
           std::none_of(msg.blocks.begin(), msg.blocks.end(),
                        [](const types::Block& b) { return b.kind == "tool_result"; });
}

// Every line keeps its uuids in the table and a slot in the lists beside the messages.
constexpr std::uint64_t kLineCost = 64;

// What a converted line holds until it is taken: its message without its part of the answer,
// about half of what the line costs once taken (measured on sessions of short records).
std::uint64_t ahead_cost(const LineResult& line) {
    return line.cost / 2;
}

RecordParser& thread_parser() {
    thread_local RecordParser parser;
    return parser;
}

void convert_record(Record& r, std::uint64_t line_no, const std::string& path, LineResult& out) {
    if (!r.is_object) return;
    if (r.uuid) {
        out.has_uuid = true;
        out.uuid.assign(*r.uuid);
        out.uuid_hash = util::string_hash(out.uuid);
    }
    if (r.parent_uuid) {
        out.parent = std::string(*r.parent_uuid);
        out.parent_hash = util::string_hash(*out.parent);
    }
    if (r.type == "attachment" && r.attachment.present && r.attachment.type == "file") return;
    std::optional<types::Msg> msg = record_to_msg(r);
    if (!msg) return;
    if (r.parent_uuid) msg->parent_uuid = std::string(*r.parent_uuid);
    msg->source_locator = types::JsonlLocator{path, line_no};
    if (is_final_answer(r, *msg)) msg->phase = "final";
    if (r.tool_use_result.present && r.tool_use_result.agent_id) {
        out.agent_id = std::string(*r.tool_use_result.agent_id);
    }
    if (r.tool_use_result.present && r.tool_use_result.run_id) {
        out.run_id = std::string(*r.tool_use_result.run_id);
    }
    if (r.cwd && msg->role == "user") out.cwd = std::string(*r.cwd);
    out.cost += types::estimated_read_cost(*msg, path.size());
    out.msg = std::move(msg);
}

void convert_line(std::string_view line, std::size_t room, std::uint64_t line_no,
                  const std::string& path, bool tool_inputs, LineResult& out) {
    // A long line is parsed alone in the process (engine/line_budget.hpp).
    const engine::LineBudget::ParseTurn turn = engine::LineBudget::parse_turn(line.size());
    RecordParser& parser = thread_parser();
    if (Record* r = parser.parse(line, room, tool_inputs)) convert_record(*r, line_no, path, out);
    out.cost += kLineCost + out.uuid.size() + (out.parent ? out.parent->size() : 0);
    // The pool's threads keep their parser: what a long line made it take goes back now,
    // not whenever that thread parses again.
    if (line.size() > engine::LineBudget::kParseAloneBytes) parser.let_go_of_long_line();
}

}  // namespace

namespace {

// What a whole read keeps to read on from where it ended: where that was, and the state its
// finishing steps carry from message to message.
struct TailState {
    std::string path;
    bool in_subagents_dir = false;
    util::UniqueFd file;       // the file read, read on in
    std::uint64_t offset = 0;  // the bytes read, ending with a line feed
    std::uint64_t lines = 0;
    std::uint64_t cost = 0;  // what the read charged, every line included
    UuidTable uuids{16};
    TurnAnchors anchors;
    std::optional<agents::MessageIdentities> identities;
    bool all_timestamped = true;
    bool compact = false;
};

// Whether the reordering of a compacted session applies to these flags.
bool reorders(bool all_timestamped, bool compact) {
    return all_timestamped && compact;
}

std::vector<types::Msg> read_whole(int fd, std::string_view path, bool in_subagents_dir,
                                   bool tool_inputs, std::optional<TailState>* keep) {
    struct stat st {};
    std::uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    // A file that may hold a long line waits for its turn (engine/line_budget.hpp).
    const engine::LineBudget::Hold hold =
        engine::LineBudget::reserve(engine::LineBudget::for_text(size));
    // What the read builds is held to its part of the process's budget; past it the
    // transcript ends with the cut marker (engine/session_budget.hpp).
    const engine::SessionBudget::Scope budget(size);
    engine::SessionBudget::Read& account = *budget;
    // Lines of real sessions run to kilobytes; reserving for one message per
    // 2 KiB spares the regrowth, and pages never used cost nothing.
    const auto expected = static_cast<std::size_t>(size / 2048) + 16;
    UuidTable uuids(expected);
    std::vector<types::Msg> msgs;
    std::vector<ChildRef> children;
    const std::string path_str(path);
    // The interned uuid and parentUuid of every message, so that the linking
    // below compares integers instead of hashing texts again.
    std::vector<std::int32_t> msg_ids;
    std::vector<std::int32_t> msg_parents;
    // The working directory of each message's record, for the lifting of
    // relative paths.
    std::vector<std::optional<std::string>> msg_cwds;
    const auto prepare = [&] {
        msgs.reserve(expected);
        msg_ids.reserve(expected);
        msg_parents.reserve(expected);
        msg_cwds.reserve(expected);
    };
    const auto let_go = [&] {
        uuids = UuidTable(16);
        std::vector<types::Msg>().swap(msgs);
        std::vector<ChildRef>().swap(children);
        std::vector<std::int32_t>().swap(msg_ids);
        std::vector<std::int32_t>().swap(msg_parents);
        std::vector<std::optional<std::string>>().swap(msg_cwds);
    };
    prepare();

    // A session too large to keep whole shows its newest part, which begins at a prompt: once
    // cut, the read lets go of what it built, goes on through the file only to count what
    // each line costs, and reads again from where the part that fits begins.
    const std::uint64_t mark = account.charged();
    const off_t origin = ::lseek(fd, 0, SEEK_CUR);
    const bool again = origin >= 0 && S_ISREG(st.st_mode);
    agents::NewestPart newest(agents::newest_part_room(engine::SessionBudget::bytes()));
    bool counting = false;
    std::uint64_t from_line = 0;
    std::uint64_t last_line = 0;
    bool read_whole_file = true;

    // Lines are converted in parallel and then taken in file order. A read
    // error ends the file where it happened, with what was read before it.
    const auto read = [&] {
        read_whole_file = engine::read_lines_in_parallel<LineResult>(
            fd, size,
            [&](std::string_view line, std::size_t room, std::uint64_t line_no, LineResult& out) {
                out.line = line_no;
                if (line_no < from_line) return;
                convert_line(line, room, line_no, path_str, tool_inputs, out);
                // Held from here until the line is taken: regions of short records converted
                // ahead of the taking hold a hundred megabytes and more.
                account.ahead(ahead_cost(out));
            },
            [&](LineResult& res) {
                account.settle(ahead_cost(res));
                last_line = res.line;
                if (res.line < from_line) return;
                if (from_line == 0 && again) {
                    newest.line(res.line, res.msg && is_prompt(*res.msg), res.msg.has_value());
                    newest.add(res.cost, res.msg ? 1 : 0);
                }
                if (counting) return;
                if (!account.charge(res.cost)) {
                    if (!again || from_line != 0) return;
                    counting = true;
                    let_go();
                    return;
                }
                std::int32_t id = kNone;
                std::int32_t parent = kNone;
                if (res.has_uuid) {
                    id = uuids.intern(res.uuid, res.uuid_hash);
                    parent = res.parent ? uuids.intern(*res.parent, res.parent_hash) : kNone;
                    uuids.record(id, parent);
                } else if (res.parent) {
                    parent = uuids.intern(*res.parent, res.parent_hash);
                }
                if (!res.msg) return;
                if (res.agent_id)
                    children.push_back(ChildRef{msgs.size(), std::move(*res.agent_id)});
                if (res.run_id)
                    children.push_back(ChildRef{msgs.size(), std::move(*res.run_id), true});
                msgs.push_back(std::move(*res.msg));
                msg_ids.push_back(id);
                msg_parents.push_back(parent);
                msg_cwds.push_back(std::move(res.cwd));
            },
            nullptr, [&] { return !counting && !(again && from_line == 0) && account.cut(); });
    };
    read();
    bool newest_part = false;
    if (counting) {
        const std::optional<agents::NewestPart::Start> start = newest.start();
        if (start && ::lseek(fd, origin, SEEK_SET) == origin) {
            account.start_over(mark, start->left_out);
            counting = false;
            newest_part = true;
            // Never line 0 again: a part that begins there would have fitted whole.
            from_line = std::max<std::uint64_t>(start->line, 1);
            prepare();
            read();
        }
    }
    const bool cut = account.take_marker();
    if (cut) {
        // Where the entries are left out: before the newest part, or after the oldest.
        const auto at = newest_part ? msgs.begin() : msgs.end();
        const std::ptrdiff_t index = at - msgs.begin();
        msgs.insert(at, agents::session_cut_message());
        msg_ids.insert(msg_ids.begin() + index, kNone);
        msg_parents.insert(msg_parents.begin() + index, kNone);
        msg_cwds.emplace(msg_cwds.begin() + index);
        if (newest_part) {
            for (ChildRef& child : children) ++child.message;
        }
    }

    agents::MessageIdentities identities("claude", path);
    identities.assign(msgs);
    // The marker keeps its own name: it stands for no record of the file.
    if (cut) (newest_part ? msgs.front() : msgs.back()).msg_id = agents::kCutMessageId;
    TurnAnchors anchors;
    assign_turns(msgs, msg_ids, uuids, in_subagents_dir, anchors);
    attach_read_child_refs(msgs, children, msg_ids, msg_parents, uuids.size(), path);
    // Post-processing treats every message on its own, so it may run before
    // the reordering, while the working directories still line up.
    transcript::post_process_session_msgs_inner(msgs, true, msg_cwds);
    order_compacted(msgs);
    if (cut) agents::date_session_cut(msgs);

    if (keep != nullptr && !cut && read_whole_file) {
        bool all_timestamped = true;
        bool compact = false;
        for (const types::Msg& m : msgs) {
            all_timestamped = all_timestamped && m.timestamp.has_value();
            compact = compact || m.meta_kind == "compact";
        }
        // The read may go on only from the end of a whole line, in a file that stayed the one
        // read and did not grow while it was read (where the read ended is then known).
        struct stat after {};
        char last = '\n';
        if (!reorders(all_timestamped, compact) && ::fstat(fd, &after) == 0 &&
            static_cast<std::uint64_t>(after.st_size) == size && after.st_ino == st.st_ino &&
            after.st_dev == st.st_dev &&
            (size == 0 || util::pread_full(fd, &last, 1, static_cast<off_t>(size - 1)) == 1) &&
            last == '\n') {
            keep->emplace(TailState{.path = path_str,
                                    .in_subagents_dir = in_subagents_dir,
                                    .file = util::UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)),
                                    .offset = size,
                                    .lines = last_line,
                                    .cost = account.charged() - mark,
                                    .uuids = std::move(uuids),
                                    .anchors = std::move(anchors),
                                    .identities = std::move(identities),
                                    .all_timestamped = all_timestamped,
                                    .compact = compact});
        }
    }
    return msgs;
}

}  // namespace

std::vector<types::Msg> read_session_fd(int fd, std::string_view path, bool in_subagents_dir,
                                        bool tool_inputs) {
    return read_whole(fd, path, in_subagents_dir, tool_inputs, nullptr);
}

namespace {

// What one line gives the user-text read: whether it makes a message, what decides
// the order the full read puts them in, and a user message's text.
struct UserLine {
    bool msg = false;
    bool timestamped = false;
    bool compact = false;
    std::optional<std::string> uuid;
    std::string text;
};

void convert_user_line(std::string_view line, std::size_t room, UserLine& out) {
    const engine::LineBudget::ParseTurn turn = engine::LineBudget::parse_turn(line.size());
    RecordParser& parser = thread_parser();
    Record* r = parser.parse(line, room, false);
    if (r != nullptr && r->is_object &&
        !(r->type == "attachment" && r->attachment.present && r->attachment.type == "file")) {
        if (std::optional<types::Msg> msg = record_to_msg(*r)) {
            out.msg = true;
            out.timestamped = msg->timestamp.has_value();
            out.compact = msg->meta_kind == "compact";
            if (msg->role == "user") {
                // The full read post-processes each message by itself, with the working
                // directory of its record: so does this one, and the text is the same.
                std::optional<std::string_view> base;
                if (r->cwd) base = *r->cwd;
                transcript::post_process_session_msg(*msg, true, base);
                out.text = agents::user_text_of(*msg);
                if (!out.text.empty()) out.uuid = std::move(msg->uuid);
            }
        }
    }
    if (line.size() > engine::LineBudget::kParseAloneBytes) parser.let_go_of_long_line();
}

// A sub-agent's own transcript: in a "subagents" directory or a workflow's run directory
// inside it, or kept beside its session as "agent-<id>.jsonl" (Claude Code 2.0.x), where its
// sidechain prompts start turns alike.
bool in_subagents_dir(std::string_view path) {
    if (auto parent = util::parent_text(path)) {
        if (auto name = util::last_name(*parent); name && *name == "subagents") return true;
        const auto workflows = util::parent_text(*parent);
        const auto subagents = workflows ? util::parent_text(*workflows) : std::nullopt;
        if (subagents && util::last_name(*workflows) == format::kWorkflowsDir &&
            util::last_name(*subagents) == "subagents")
            return true;
    }
    const auto name = util::last_name(path);
    return name && name->starts_with("agent-") && name->ends_with(".jsonl");
}

std::expected<util::UniqueFd, std::string> open_session(std::string_view path) {
    auto approved = history::validate_history_path("claude", path);
    if (!approved) return std::unexpected(approved.error());
    auto fd = history::open_approved(*approved);
    if (!fd) {
        // The opener words its failures for the sandbox; this read reports
        // them as a failure to open the session.
        std::string_view text = fd.error();
        constexpr std::string_view prefix = "Cannot read session: ";
        if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
        return std::unexpected("Failed to open session: " + std::string(text));
    }
    return std::move(*fd);
}

// Reads on from where a whole read ended, through the same steps, as long as what the new lines
// add cannot change what was read before: a line that names a uuid read before as its own, a
// sub-agent's result (whose link is judged against the messages before it), a read past the
// budget or a compaction to reorder sends the caller back to a whole read.
class ReadOnFromEnd final : public agents::SessionTail {
  public:
    static constexpr std::uint64_t kReadOnBytes = std::uint64_t{64} << 20;

    explicit ReadOnFromEnd(TailState state) : state_(std::move(state)) {}

    std::optional<std::vector<types::Msg>> extend() override {
        if (spent_ || !state_.file) return std::nullopt;
        spent_ = true;
        const int fd = state_.file.get();
        struct stat st {};
        if (::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) < state_.offset)
            return std::nullopt;
        const std::uint64_t length = static_cast<std::uint64_t>(st.st_size) - state_.offset;
        std::vector<types::Msg> added;
        if (length == 0) {
            spent_ = false;
            return added;
        }
        // A large append is read whole, streamed and held to the budget as any read is: here
        // it would be held at once.
        if (length > kReadOnBytes) return std::nullopt;
        std::string bytes(static_cast<std::size_t>(length), '\0');
        if (util::pread_full(fd, bytes.data(), bytes.size(), state_.offset) !=
            static_cast<ssize_t>(length))
            return std::nullopt;
        bytes_read_ += length;
        // A line still being written is read once it is whole, by a whole read if need be.
        if (bytes.back() != '\n') return std::nullopt;

        std::vector<std::string_view> lines;
        for (std::string_view rest = bytes; !rest.empty();) {
            const std::size_t feed = rest.find('\n');
            std::string_view line = rest.substr(0, feed);
            // A line over the bound reads as an empty one, as the whole read's line reader has it.
            if (line.size() > util::kMaxLineBytes) line = line.substr(0, 0);
            lines.push_back(line);
            rest.remove_prefix(feed + 1);
        }
        std::vector<LineResult> results(lines.size());
        const engine::LineBudget::Hold hold =
            engine::LineBudget::reserve(engine::LineBudget::for_text(length));
        engine::parallel_ranges(lines.size(), 16, [&](std::size_t from, std::size_t to) {
            for (std::size_t i = from; i != to; ++i) {
                results[i].line = state_.lines + 1 + i;
                convert_line(lines[i], 0, results[i].line, state_.path, true, results[i]);
            }
        });

        // What the new messages hold is charged as the whole read charges it; past the budget
        // the whole read would be cut.
        const engine::SessionBudget::Scope budget(length);
        UuidTable& uuids = state_.uuids;
        const std::size_t known = uuids.size();
        std::vector<std::int32_t> ids;
        std::vector<std::optional<std::string>> cwds;
        std::uint64_t cost = state_.cost;
        for (LineResult& res : results) {
            cost += res.cost;
            if (cost > engine::SessionBudget::bytes() || !budget->charge(res.cost))
                return std::nullopt;
            std::int32_t id = kNone;
            if (res.has_uuid) {
                id = uuids.intern(res.uuid, res.uuid_hash);
                // A uuid read before, as a record's own or as a parent: the turns of the
                // messages read before may depend on it.
                if (static_cast<std::size_t>(id) < known) return std::nullopt;
                const std::int32_t parent =
                    res.parent ? uuids.intern(*res.parent, res.parent_hash) : kNone;
                uuids.record(id, parent);
            } else if (res.parent) {
                (void)uuids.intern(*res.parent, res.parent_hash);
            }
            if (!res.msg) continue;
            if (res.agent_id || res.run_id) return std::nullopt;
            added.push_back(std::move(*res.msg));
            ids.push_back(id);
            cwds.push_back(std::move(res.cwd));
        }
        state_.identities->assign(added);
        assign_turns(added, ids, uuids, state_.in_subagents_dir, state_.anchors);
        transcript::post_process_session_msgs_inner(added, true, cwds);
        for (const types::Msg& m : added) {
            state_.all_timestamped = state_.all_timestamped && m.timestamp.has_value();
            state_.compact = state_.compact || m.meta_kind == "compact";
        }
        if (reorders(state_.all_timestamped, state_.compact)) return std::nullopt;
        state_.offset += length;
        state_.lines += lines.size();
        state_.cost = cost;
        spent_ = false;
        return added;
    }

    std::uint64_t bytes_read() const override { return bytes_read_; }

  private:
    TailState state_;
    bool spent_ = false;
    std::uint64_t bytes_read_ = 0;
};

}  // namespace

std::expected<bool, std::string> read_user_texts(std::string_view path, const UserTextTake& take) {
    auto fd = open_session(path);
    if (!fd) return std::unexpected(std::move(fd.error()));
    return read_user_texts_fd(fd->get(), take);
}

bool read_user_texts_fd(int fd, const UserTextTake& take) {
    struct stat st {};
    const std::uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    const engine::LineBudget::Hold hold =
        engine::LineBudget::reserve(engine::LineBudget::for_text(size));
    std::uint64_t index = 0;
    bool all_timestamped = true;
    bool compact = false;
    std::atomic<bool> stopped{false};
    (void)engine::read_lines_in_parallel<UserLine>(
        fd, size,
        [&](std::string_view line, std::size_t room, std::uint64_t, UserLine& out) {
            convert_user_line(line, room, out);
        },
        [&](UserLine& res) {
            if (!res.msg || stopped.load(std::memory_order_relaxed)) return;
            all_timestamped = all_timestamped && res.timestamped;
            compact = compact || res.compact;
            const std::uint64_t at = index++;
            if (res.text.empty()) return;
            if (take(at, std::move(res.uuid), std::move(res.text))) {
                stopped.store(true, std::memory_order_relaxed);
            }
        },
        nullptr, [&] { return stopped.load(std::memory_order_relaxed); });
    // order_compacted's test: only then does the full read move messages.
    return !(all_timestamped && compact);
}

std::expected<std::vector<types::Msg>, std::string> read_session(std::string_view path,
                                                                 bool tool_inputs) {
    auto fd = open_session(path);
    if (!fd) return std::unexpected(std::move(fd.error()));
    return read_session_fd(fd->get(), path, in_subagents_dir(path), tool_inputs);
}

agents::TailedRead read_session_tailed_fd(int fd, std::string_view path, bool in_subagents_dir) {
    std::optional<TailState> keep;
    agents::TailedRead out;
    out.messages = read_whole(fd, path, in_subagents_dir, true, &keep);
    if (keep && keep->file) out.tail = std::make_unique<ReadOnFromEnd>(std::move(*keep));
    return out;
}

std::expected<agents::TailedRead, std::string> read_session_tailed(std::string_view path) {
    auto fd = open_session(path);
    if (!fd) return std::unexpected(std::move(fd.error()));
    return read_session_tailed_fd(fd->get(), path, in_subagents_dir(path));
}

}  // namespace agents::claude
