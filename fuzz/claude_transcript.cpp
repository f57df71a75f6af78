// A Claude Code session file read as the reader screen reads it: every line
// converted to a message, the messages linked (parents, turns, sub-agent
// links), given identities and post-processed, then written as the JSON of
// the answer, which must parse back. Read again under a budget of a few
// messages, it must end with the cut marker where it was cut, and be the same
// transcript where it was not. The user texts the search streams from the
// file are those it collects from the full read. Read in two parts (its lines up to
// a point, then the rest appended), what the read that goes on from the first part
// adds, where it vouches for it, ends the list as a read of the whole does.

#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "agents/claude/reader.hpp"
#include "agents/search.hpp"
#include "agents/session_cut.hpp"
#include "engine/session_budget.hpp"
#include "support.hpp"
#include "types/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    const int fd = fuzz::memory_file(text);
    // The first byte also decides whether the file counts as a sub-agent's.
    const bool in_subagents = size > 0 && (data[0] & 1) != 0;
    std::vector<types::Msg> msgs =
        agents::claude::read_session_fd(fd, "/fuzz/projects/-p/s.jsonl", in_subagents);
    ::close(fd);
    {
        // The first byte sets the budget too: from one message to a few dozen.
        engine::SessionBudget::set_bytes_for_tests(2048 + (size > 0 ? data[0] : 0) * 256u);
        const engine::SessionBudget::CutWatch watch;
        const auto read_cut = [&] {
            const int again = fuzz::memory_file(text);
            std::vector<types::Msg> read =
                agents::claude::read_session_fd(again, "/fuzz/projects/-p/s.jsonl", in_subagents);
            ::close(again);
            return read;
        };
        const std::vector<types::Msg> cut = read_cut();
        // The newest part begins with the marker; a part that cannot be read again ends with it.
        if (watch.seen() ? cut.empty() || (cut.front().msg_id != agents::kCutMessageId &&
                                           cut.back().msg_id != agents::kCutMessageId)
                         : cut != msgs) {
            std::fprintf(stderr, "the read under a budget is no transcript cut short\n");
            std::abort();
        }
        // Where it is cut depends on the file alone.
        if (read_cut() != cut) {
            std::fprintf(stderr, "the same file is cut elsewhere when read again\n");
            std::abort();
        }
        engine::SessionBudget::set_bytes_for_tests(0);
    }
    {
        const int texts_fd = fuzz::memory_file(text);
        std::vector<types::Msg> texts_read = agents::claude::read_session_fd(
            texts_fd, "/fuzz/projects/-p/s.jsonl", in_subagents, false);
        ::close(texts_fd);
        const std::vector<agents::UserText> full = agents::collect_user_texts(texts_read);
        std::vector<agents::UserText> streamed;
        const int stream_fd = fuzz::memory_file(text);
        const bool in_order = agents::claude::read_user_texts_fd(
            stream_fd, [&](std::uint64_t index, std::optional<std::string> uuid, std::string t) {
                streamed.push_back(agents::UserText{index, std::move(uuid), std::move(t)});
                return false;
            });
        ::close(stream_fd);
        const auto texts_of = [](const std::vector<agents::UserText>& list) {
            std::vector<std::string> out;
            for (const agents::UserText& t : list) out.push_back(t.text);
            std::sort(out.begin(), out.end());
            return out;
        };
        if (in_order ? streamed != full : texts_of(streamed) != texts_of(full)) {
            std::fprintf(stderr, "the streamed user texts are not those of the full read\n");
            std::abort();
        }
    }
    {
        // Cut after a line feed chosen by the second byte.
        const std::size_t want = size > 1 ? (text.size() * data[1]) / 256 : 0;
        const std::size_t feed = text.find('\n', want);
        if (feed != std::string_view::npos) {
            const int grown = fuzz::memory_file(text.substr(0, feed + 1));
            agents::TailedRead first = agents::claude::read_session_tailed_fd(
                grown, "/fuzz/projects/-p/s.jsonl", in_subagents);
            const std::string_view rest = text.substr(feed + 1);
            if (::pwrite(grown, rest.data(), rest.size(), static_cast<off_t>(feed + 1)) !=
                static_cast<ssize_t>(rest.size())) {
                std::perror("pwrite");
                std::abort();
            }
            ::close(grown);
            if (first.tail) {
                if (auto added = first.tail->extend()) {
                    first.messages.insert(first.messages.end(), added->begin(), added->end());
                    if (first.messages != msgs || first.tail->bytes_read() != rest.size()) {
                        std::fprintf(stderr, "the read gone on with is not the whole read\n");
                        std::abort();
                    }
                }
            }
        }
    }
    std::string answer;
    {
        types::Writer w(answer);
        w.begin_array();
        for (const types::Msg& m : msgs) types::write_json(w, m);
        w.end_array();
    }
    if (!nlohmann::json::accept(answer)) {
        std::fprintf(stderr, "the answer is not JSON: %s\n", answer.c_str());
        std::abort();
    }
    return 0;
}
