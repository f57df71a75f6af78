// A rollout file through the whole transcript reader, stored plain, compressed with zstd,
// and taken as compressed bytes as it is: every input ends in a transcript or an error,
// never a crash, a hang or unbounded memory. The plain file is also read with every line
// converted to JSON first, which must answer exactly the same, and under a budget of a few
// messages, which must answer the same unless it was cut. As a thread of a Codex home, its
// user texts streamed for the search must be those its full read collects, and, written in
// two parts (plain, and compressed as a frame each), read on from where the read of the first
// part ended: what reading on adds must make the whole read, for the bytes appended.

#include <zstd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "agents/codex/home_snapshot.hpp"
#include "agents/codex/rollout_transcript.hpp"
#include "agents/codex/thread.hpp"
#include "agents/search.hpp"
#include "engine/session_budget.hpp"
#include "support.hpp"
#include "transcript/postprocess.hpp"

namespace {

void read(const std::filesystem::path& path) {
    auto parsed = agents::codex::parse_rollout(path);
    if (parsed) parsed->flush_pending_images();
}

bool same(const agents::codex::ParsedRollout& a, const agents::codex::ParsedRollout& b) {
    return a.started_ms == b.started_ms && a.messages == b.messages && a.title == b.title &&
           a.pending_images == b.pending_images && a.thread_id == b.thread_id &&
           a.pending_user == b.pending_user && a.rename_noted == b.rename_noted;
}

// The records read straight from the parser against the same records converted to JSON;
// the first read is answered.
std::expected<agents::codex::ParsedRollout, std::string> compare_paths(
    const std::filesystem::path& path) {
    auto direct = agents::codex::parse_rollout(path);
    agents::codex::detail::read_records_directly(false);
    const auto converted = agents::codex::parse_rollout(path);
    agents::codex::detail::read_records_directly(true);
    if (direct.has_value() != converted.has_value()) std::abort();
    if (direct ? !same(*direct, *converted) : direct.error() != converted.error()) std::abort();
    return direct;
}

// The same file under a budget that the first byte sets, from one message to a few dozen.
void compare_under_budget(const std::expected<agents::codex::ParsedRollout, std::string>& whole,
                          const std::filesystem::path& path, std::uint8_t first) {
    engine::SessionBudget::set_bytes_for_tests(2048 + first * 256u);
    std::optional<agents::codex::ParsedRollout> cut_short;
    bool cut = false;
    {
        engine::SessionBudget::Read account(0);
        auto parsed = agents::codex::parse_rollout(path, nullptr, &account);
        cut = account.cut();
        if (parsed) cut_short = std::move(*parsed);
    }
    // The newest part of a file too large to show whole, read twice, is the same part: where
    // it begins depends on the file alone.
    const auto read_newest = [&]() -> std::optional<agents::codex::ParsedRollout> {
        engine::SessionBudget::Read account(0);
        auto parsed = agents::codex::parse_rollout(path, nullptr, &account, true);
        if (!parsed) return std::nullopt;
        return std::move(*parsed);
    };
    const std::optional<agents::codex::ParsedRollout> newest = read_newest();
    const std::optional<agents::codex::ParsedRollout> newest_again = read_newest();
    engine::SessionBudget::set_bytes_for_tests(0);
    if (newest.has_value() != newest_again.has_value()) std::abort();
    if (newest && !same(*newest, *newest_again)) std::abort();
    if (newest && !newest->newest_part && !newest->cut_short && whole && !same(*whole, *newest))
        std::abort();
    // A read that stops early may not meet an error further on; one read whole must agree.
    if (whole && !cut_short) std::abort();
    if (whole && !cut && !same(*whole, *cut_short)) std::abort();
}

std::vector<std::string> texts_of(const std::vector<agents::UserText>& texts) {
    std::vector<std::string> out;
    for (const agents::UserText& t : texts) out.push_back(t.text);
    std::sort(out.begin(), out.end());
    return out;
}

// The file as the one rollout of a thread in a Codex home: the texts the search streams are
// those of the full read, in its places where the stream says so; a file the full read
// fails on is no stream.
void compare_stream(std::string_view text) {
    const std::filesystem::path home = fuzz::scratch() / "codex_home";
    // The seeds' threads renamed in the title index, so that its rename note falls among
    // their messages or after them.
    static const bool titled = [&] {
        std::string index;
        for (const char* id :
             {"0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", "0199a1b2-c3d4-7e5f-8a9b-000000000001",
              "0199a7e2-5c1b-7d40-9e63-2f8a4b1c9d07", "t1"}) {
            index += std::string("{\"id\":\"") + id +
                     "\",\"thread_name\":\"Renamed\",\"updated_at\":\"2025-03-01T10:02:00Z\"}\n";
        }
        fuzz::write_file("codex_home/session_index.jsonl", index);
        return true;
    }();
    (void)titled;
    const std::filesystem::path path = fuzz::write_file(
        "codex_home/sessions/2025/03/01/rollout-2025-03-01T10-00-00-fuzz.jsonl", text);
    auto full = agents::codex::read_in(home, path.native());
    std::vector<agents::UserText> streamed;
    const std::optional<bool> in_order = agents::codex::stream_user_texts_in(
        home, path.native(),
        [&](std::uint64_t index, std::optional<std::string> uuid, std::string t) {
            streamed.push_back(agents::UserText{index, std::move(uuid), std::move(t)});
            return false;
        });
    if (!in_order) return;
    if (!full) std::abort();
    transcript::post_process_session_msgs_inner(*full, false);
    const std::vector<agents::UserText> collected = agents::collect_user_texts(*full);
    if (*in_order ? streamed != collected : texts_of(streamed) != texts_of(collected)) std::abort();
}

// The file written up to a line feed the byte `pick` chooses, read with its tail, then
// written whole: what the tail adds must make the whole read, and cost what was appended.
void compare_read_on(std::string_view text, std::uint8_t pick, bool compressed) {
    const std::filesystem::path home = fuzz::scratch() / "codex_home";
    // Sub-agent threads of the seed that spawns them (one left missing), so that what reading
    // on links to a child is checked against the whole read's verification.
    static const bool children = [] {
        for (const std::string id :
             {"019f1a20-0000-7000-8000-000000000000", "019f1a20-0001-7000-8000-000000000001"}) {
            fuzz::write_file(
                "codex_home/sessions/2025/03/01/rollout-2025-03-01T10-00-01-" + id + ".jsonl",
                R"({"timestamp":"2025-03-01T10:00:01.000Z","type":"session_meta","payload":{"id":")" +
                    id +
                    R"(","cwd":"/w/p","source":{"subagent":{"thread_spawn":{"parent_thread_id":)"
                    R"("019f1a20-aaaa-7000-8000-0000000000f1"}}}}})"
                    "\n");
        }
        return true;
    }();
    (void)children;
    std::size_t feeds = 0;
    for (const char c : text) feeds += c == '\n' ? 1 : 0;
    if (feeds == 0) return;
    std::size_t cut = 0;
    for (std::size_t k = pick % feeds + 1; k > 0; --k) cut = text.find('\n', cut) + 1;
    const std::string_view head = text.substr(0, cut);
    const std::string_view rest = text.substr(cut);
    const auto frame = [](std::string_view bytes) {
        std::string out(ZSTD_compressBound(bytes.size()), '\0');
        const std::size_t n = ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 1);
        out.resize(ZSTD_isError(n) ? 0 : n);
        return out;
    };
    const std::string name =
        "codex_home/sessions/2025/03/01/rollout-2025-03-01T10-00-00-fuzz.jsonl";
    std::error_code ec;
    std::filesystem::remove(fuzz::scratch() / name, ec);
    std::filesystem::remove(fuzz::scratch() / (name + ".zst"), ec);
    const std::string first = compressed ? frame(head) : std::string(head);
    const std::string appended = compressed ? frame(rest) : std::string(rest);
    const std::filesystem::path path = fuzz::write_file(compressed ? name + ".zst" : name, first);
    agents::codex::forget_home_snapshots();
    auto read = agents::codex::read_tailed_in(home, path.native());
    if (read && read->tail) {
        {
            std::ofstream out(path, std::ios::binary | std::ios::app);
            out.write(appended.data(), static_cast<std::streamsize>(appended.size()));
        }
        agents::codex::forget_home_snapshots();
        if (auto added = read->tail->extend()) {
            auto whole = agents::codex::read_in(home, path.native());
            if (!whole) std::abort();
            transcript::post_process_session_msgs_inner(*whole, false);
            read->messages.insert(read->messages.end(), added->begin(), added->end());
            if (read->messages != *whole || read->tail->bytes_read() != appended.size())
                std::abort();
        }
    }
    std::filesystem::remove(path, ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    const auto plain = fuzz::write_file("codex/rollout.jsonl", text);
    read(plain);
    compare_under_budget(compare_paths(plain), plain, size > 0 ? data[0] : 0);
    compare_stream(text);
    compare_read_on(text, size > 1 ? data[1] : 0, false);
    compare_read_on(text, size > 1 ? data[1] : 0, true);

    std::string packed(ZSTD_compressBound(size), '\0');
    const std::size_t n = ZSTD_compress(packed.data(), packed.size(), data, size, 1);
    if (!ZSTD_isError(n)) {
        packed.resize(n);
        read(fuzz::write_file("codex/packed.jsonl.zst", packed));
    }
    read(fuzz::write_file("codex/raw.jsonl.zst", text));
    return 0;
}
