/*
 * Serves the project list, a page of sessions and a whole transcript as JSON text. Each command
 * body unpacks its arguments and calls the plain function beside it, which checks the request,
 * looks up the agent's source, asks it and serializes the reply. A failing step ends the call with
 * its own message. read_session builds the outer object by hand, so that the digest can be taken
 * from bytes already written.
 */
#include "commands/session_commands.hpp"

#include <utility>
#include <vector>

#include "agents/source.hpp"
#include "types/json.hpp"
#include "util/json_writer.hpp"
#include "util/paths.hpp"
#include "watch/digest.hpp"

namespace commands::session {

namespace {

template <class T>
std::string json_of(const T& value) {
    return types::to_json(value);
}

std::size_t opt_size(const std::optional<std::string>& s) { return s ? s->size() : 0; }

// An upper estimate of the answer's length, so that its buffer is reserved
// once. Reserved pages that are never written cost no memory.
std::size_t estimate_answer(const std::vector<types::Msg>& msgs, std::size_t path_size) {
    // text sums the strings as stored, and fixed allows for keys and punctuation. For one message
    // with one block and no diff, a path_size of 44 and 1000 bytes of strings, fixed is 300 + 300
    // + 224 = 824 and the estimate is 824 + 1000 + 250 = 2074.
    std::size_t text = 0;
    std::size_t fixed = 256 + path_size;
    for (const types::Msg& m : msgs) {
        fixed += 256 + path_size;
        text += m.msg_id.size() + opt_size(m.uuid) + opt_size(m.timestamp) + opt_size(m.model) + opt_size(m.turn_id) +
                opt_size(m.parent_uuid) + opt_size(m.meta_kind);
        for (const types::Block& b : m.blocks) {
            fixed += 224;
            text += b.kind.size() + opt_size(b.text) + opt_size(b.tool_name) + opt_size(b.tool_input) +
                    opt_size(b.tool_id) + opt_size(b.file_path) + opt_size(b.image_src) + opt_size(b.inline_placeholder);
            for (const auto& c : b.child_thread_ids) text += c.size() + 4;
            // A diff is counted line by line, since its texts are not part of the block's other
            // strings.
            if (b.diff) {
                for (const auto& h : *b.diff) {
                    fixed += 64;
                    for (const auto& l : h.lines) {
                        fixed += 64;
                        text += l.text.size();
                    }
                }
            }
        }
    }
    // Escapes lengthen texts; a quarter more covers code and logs.
    return fixed + text + text / 4;
}

}  // namespace

Answer list_projects(std::string_view agent, bool include_internal, bool include_archived) {
    // Called for its verdict only; the root it yields is not used here.
    if (auto root = util::source_root(agent); !root) return std::unexpected(root.error());
    auto source = agents::source(agent);
    if (!source) return std::unexpected(source.error());
    auto projects = (*source)->list_projects(include_internal, include_archived);
    if (!projects) return std::unexpected(projects.error());
    return json_of(*projects);
}

Answer list_sessions(std::string_view agent, std::string_view project_key, std::uint64_t offset,
                     std::uint64_t limit, bool include_internal, bool include_archived) {
    if (auto ok = util::validate_project(agent, project_key); !ok) return std::unexpected(ok.error());
    // A limit equal to kPageLimit passes, and a larger one is refused instead of being cut down.
    // The number in the message is plain text and has to be kept in step with the constant by
    // hand.
    if (limit > kPageLimit) return std::unexpected(std::string("Session page limit exceeds 1000"));
    auto source = agents::source(agent);
    if (!source) return std::unexpected(source.error());
    auto page = (*source)->list_sessions(project_key, offset, limit, include_internal, include_archived);
    if (!page) return std::unexpected(page.error());
    return json_of(*page);
}

Answer read_session(std::string_view agent, std::string_view path, std::optional<std::string_view> leaf_id,
                    const std::optional<types::Digest>& match_digest) {
    // The path has to pass this check before the source opens anything under it.
    if (auto ok = util::validate_history_path(agent, path); !ok) return std::unexpected(ok.error());
    auto source = agents::source(agent);
    if (!source) return std::unexpected(source.error());
    auto messages = (*source)->read_session_at(path, leaf_id);
    if (!messages) return std::unexpected(messages.error());

    // The answer is written once; the digest hashes the very bytes of each
    // message in it instead of serializing the transcript a second time.
    std::string out;
    util::json::reserve_buffer(out, estimate_answer(*messages, path.size() + agent.size()));
    {
        // Begin and end offsets of each message in out. Offsets stay valid if the buffer moves
        // while it grows, which pointers would not.
        std::vector<std::pair<std::size_t, std::size_t>> spans;
        spans.reserve(messages->size());
        // The inner block ends the writer's life before out is returned.
        util::json::Writer w(out);
        w.begin_object();
        w.key("schemaVersion");
        w.unsigned_integer(1);
        w.key("agent");
        w.string(agent);
        w.key("path");
        w.string(path);
        w.key("messages");
        w.begin_array();
        for (const types::Msg& m : *messages) {
            // Taken before the message is written, so from the second message on it lands on the
            // comma. If the first message ends at offset 120, the second starts with begin 120,
            // finds the comma there and records 121; the first message finds no comma and keeps
            // its offset.
            std::size_t begin = w.offset();
            types::write_json(w, m);
            if (out[begin] == ',') ++begin;  // the separator the writer put before it
            spans.emplace_back(begin, w.offset());
        }
        w.end_array();
        // Messages are in `out` now; free them before the digest pass.
        std::vector<types::Msg>().swap(*messages);

        // The bytes before the writer's offset are final even before a flush.
        watch::SerializedDigest digest =
            watch::digest_serialized(std::string_view(out.data(), w.offset()), spans, match_digest);
        // The digest depends on the finished messages, so its keys can only follow the array.
        w.key("watchDigest");
        types::write_json(w, digest.digest);
        // Without a match count the key is left out altogether, not written as null.
        if (digest.matched) {
            w.key("matchedMessageCount");
            w.unsigned_integer(*digest.matched);
        }
        w.end_object();
        // out counts as complete only after this flush; if it fails, the partial text is dropped
        // and the error answered.
        if (auto r = w.flush(); !r) return std::unexpected(r.error());
    }
    return out;
}

commands::Result list_projects_command(const Args& args, const Context&) {
    // Flags the page leaves out count as false, so internal and archived entries have to be asked
    // for.
    return list_projects(args.text("agent"), args.opt_flag("includeCodexInternal").value_or(false),
                         args.opt_flag("includeCodexArchived").value_or(false));
}

commands::Result list_sessions_command(const Args& args, const Context&) {
    return list_sessions(args.text("agent"), args.text("projectKey"), args.number("offset"), args.number("limit"),
                         args.opt_flag("includeCodexInternal").value_or(false),
                         args.opt_flag("includeCodexArchived").value_or(false));
}

commands::Result read_session_command(const Args& args, const Context&) {
    // leaf owns the text that leaf_view points to and must live until read_session returns.
    // Without a leafId the view stays an empty optional, which is not the same as an empty text.
    std::optional<std::string> leaf = args.opt_text("leafId");
    std::optional<std::string_view> leaf_view;
    if (leaf) leaf_view = *leaf;
    std::optional<types::Digest> match;
    if (auto d = args.opt_digest("matchDigest")) match = types::Digest(*d);
    return read_session(args.text("agent"), args.text("path"), leaf_view, match);
}

}  // namespace commands::session
