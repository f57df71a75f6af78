#include "agents/codex/rollout_transcript.hpp"

#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "agents/codex/apply_patch.hpp"
#include "agents/codex/attachments.hpp"
#include "agents/codex/reader.hpp"
#include "agents/codex/rollout_builders.hpp"
#include "agents/codex/rollout_direct.hpp"
#include "agents/codex/rollout_line.hpp"
#include "agents/codex/rollout_state.hpp"
#include "agents/codex/storage.hpp"
#include "agents/codex/tool_records.hpp"
#include "agents/session_cut.hpp"
#include "engine/memory.hpp"
#include "engine/ordered_lines.hpp"
#include "history/sandbox.hpp"
#include "transcript/msg_builders.hpp"
#include "util/flat_string_map.hpp"
#include "util/io.hpp"
#include "util/json_value.hpp"
#include "util/json_writer.hpp"
#include "util/strings.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace agents::codex {

namespace rollout {
namespace {

// What a line costs its read besides the messages it builds: its place among the lines.
constexpr std::uint64_t kLineCost = 64;

// The reader's steps for engine/ordered_lines: a line parsed on the pool, then handled by
// the state in line order.
struct RolloutSteps {
    RolloutState& state;
    const std::string& locator_path;
    bool compressed;
    bool publish_each;
    // A plain file's regions keep the carriage return before a line feed; the rollout
    // reader (storage::RolloutReader) drops it.
    bool strip_return;
    engine::PrefaultAhead prefault;
    // None for a drained read, which holds nothing.
    engine::SessionBudget::Read* account;
    Drain* drain;
    // Where the newest part of a file too large to show whole begins is looked for here,
    // when it is (see read_rollout); lines before `from_line` are skipped, its header aside.
    agents::NewestPart* newest = nullptr;
    std::uint64_t from_line = 0;
    // Lines from this one on belong to what came after the part read (a fork's parent past
    // the fork): neither parsed nor taken.
    std::uint64_t until_line = std::numeric_limits<std::uint64_t>::max();
    // Cut: what was built is let go, and the rest of the file is only counted.
    bool counting = false;
    bool turns_started = false;
    Drain counted{};
    std::uint64_t text_read = 0;

    void convert(const engine::OrderedLine& line, std::optional<ParsedLine>& out) {
        std::string_view text = line.text;
        if (strip_return && !text.empty() && text.back() == '\r') text.remove_suffix(1);
        if ((line.number < from_line && !is_header(text)) || line.number >= until_line) {
            out.reset();
            return;
        }
        parse_line(text, out);
        if (out) prestamp(*out, locator_path, compressed, line.number);
        if (account != nullptr) account->ahead(ahead_cost(line, out));
    }
    // What a parsed line holds until it is taken: its JSON and its prebuilt message, about
    // half a kilobyte and its text twice over.
    static std::uint64_t ahead_cost(const engine::OrderedLine& line,
                                    const std::optional<ParsedLine>& parsed) {
        return parsed ? 512 + 2 * line.text.size() : 0;
    }
    // The session's header, which informs a read that begins further on: its metadata.
    static bool is_header(std::string_view text) {
        return text.substr(0, 128).find("\"session_meta\"") != std::string_view::npos;
    }
    void take(const engine::OrderedLine& line, std::optional<ParsedLine>& parsed) {
        if (account != nullptr) account->settle(ahead_cost(line, parsed));
        text_read += line.text.size() + 1;
        if (stop()) return;
        if (line.number < from_line && !parsed) return;
        if (line.number >= until_line) return;
        const std::size_t before = state.messages().size();
        if (parsed) state.handle(*parsed, line.number);
        if (drain != nullptr) {
            state.drain();
            return;
        }
        // A line that builds no message of its own may still fill one built before (a
        // call's output) with part of its text; most such lines repeat what a line beside
        // them built (an event and its response item), so half the text is charged. A line
        // the reader does not take (a compacted history, a token count) holds nothing.
        const std::vector<types::Msg>& messages = state.messages();
        std::uint64_t cost = kLineCost;
        if (messages.size() == before && parsed && parsed->head &&
            parsed->head->route != Route::ignored)
            cost += line.text.size() / 2;
        for (std::size_t i = before; i < messages.size(); ++i)
            cost += types::estimated_read_cost(messages[i], locator_path.size());
        if (newest != nullptr) {
            const Route route = parsed && parsed->head ? parsed->head->route : Route::ignored;
            if (route == Route::turn_started) turns_started = true;
            // A turn begins where it is started; in a file that never says so, at its context.
            const bool turn =
                route == Route::turn_started || (route == Route::turn_context && !turns_started);
            newest->line(line.number, turn, messages.size() > before);
            newest->add(cost, messages.size() - before);
        }
        if (counting) {
            state.drain();
            return;
        }
        if (!account->charge(cost) && newest != nullptr) {
            // What was built goes now; the rest is counted line by line and let go.
            counting = true;
            counted.take = [](types::Msg&) {};
            state.drain_to(&counted);
            state.let_go();
        }
        if (publish_each) state.publish(text_read);
    }
    bool stop() const {
        if (drain != nullptr) return drain->stop;
        // A read that looks for the newest part reads on once cut, even cut before it began
        // (a first reading that handed its messages on gave up): its next charge says so.
        if (counting || newest != nullptr) return false;
        return state.handing_failed() || account->cut();
    }
    void converted() { prefault.advance(); }
    void taken() {
        prefault.written(state.messages().data(), state.messages().size() * sizeof(types::Msg));
        state.publish(text_read);
    }
};

}  // namespace
}  // namespace rollout

namespace {

std::string strip_prefix(std::string text, std::string_view prefix) {
    if (text.starts_with(prefix)) text.erase(0, prefix.size());
    return text;
}

}  // namespace

ParsedRollout::~ParsedRollout() {
    engine::free_in_parallel(messages);
}

void ParsedRollout::flush_pending_images() {
    if (!pending_user) return;
    PendingUser user = std::move(*pending_user);
    pending_user.reset();
    types::Msg msg = rollout::message("user", std::move(pending_images));
    pending_images.clear();
    msg.uuid = std::move(user.uuid);
    msg.source_locator = std::move(user.locator);
    messages.push_back(std::move(msg));
}

std::size_t expected_messages(std::uint64_t file_size, bool compressed) {
    // About one message per kilobyte of text in real rollouts.
    const std::uint64_t text_size = file_size * (compressed ? 8 : 1);
    return static_cast<std::size_t>(std::min<std::uint64_t>(text_size / 1024, 1u << 22));
}

namespace {

// parse_rollout and drain_rollout: a drained read (`drain`) charges no account. Lines before
// `from_line` are skipped but for the session's header; `newest`, when given, is told what
// each line costs, and the read, once cut, counts on to the end instead of stopping.
std::expected<ParsedRollout, std::string> read_rollout_once(
    const std::filesystem::path& path, Handover* handover, engine::SessionBudget::Read* account,
    Drain* drain, std::uint64_t from_line, agents::NewestPart* newest, bool& counted,
    std::uint64_t until_line = std::numeric_limits<std::uint64_t>::max()) {
    const std::string& native = path.native();
    std::string path_text = util::is_valid_utf8(native) ? native : util::utf8_lossy(native);
    const bool compressed = path_text.ends_with(".jsonl.zst");
    const auto fail_open = [](std::string text) {
        return std::unexpected("Failed to open session: " + std::move(text));
    };

    std::error_code ec;
    const std::filesystem::path canonical = std::filesystem::canonical(path, ec);
    if (ec) return fail_open(util::os_error_text(ec.value()));
    auto fd = history::open_approved(canonical);
    if (!fd) return fail_open(strip_prefix(std::move(fd.error()), "Cannot read session: "));
    std::uint64_t file_size = 0;
    // A plain regular file is read in regions on the pool; a compressed one (its decoder is
    // sequential) or anything else through the rollout reader, on one thread.
    bool plain = false;
    if (struct stat st{}; ::fstat(fd->get(), &st) == 0) {
        file_size = static_cast<std::uint64_t>(st.st_size);
        plain = !compressed && S_ISREG(st.st_mode);
    }
    const std::uint64_t text_size = file_size * (compressed ? 8 : 1);
    std::unique_ptr<storage::RolloutReader> lines;
    if (!plain) {
        auto reader = storage::open_rollout_fd(std::move(*fd), compressed);
        if (!reader) return fail_open(std::move(reader.error().message));
        lines = std::move(*reader);
    }

    rollout::RolloutState state(std::move(path_text), compressed);
    // Pages never touched cost nothing, regrowing a list of large records does. A call id
    // comes with a call, its output and often a completed item, several kilobytes together:
    // a table sized for one id per 4 KiB is rarely rehashed and small beside the list.
    if (drain == nullptr) {
        state.reserve(
            expected_messages(file_size, compressed),
            static_cast<std::size_t>(std::min<std::uint64_t>(text_size / 4096, 1u << 20)));
    }
    state.hand_over(handover);
    state.drain_to(drain);
    // The state, the one part that cannot run in parallel, only takes: the lines are parsed
    // on the pool, and what a batch held is freed there when it is parsed again.
    rollout::RolloutSteps steps{
        state,
        state.path_text(),
        compressed,
        handover != nullptr && rollout::g_publish_every_line.load(),
        plain,
        engine::PrefaultAhead(state.messages().data(),
                              state.messages().capacity() * sizeof(types::Msg)),
        account,
        drain,
        newest,
        from_line,
        until_line};
    if (plain) {
        engine::RegionLines regions(fd->get(), text_size);
        engine::take_lines_in_order<std::optional<rollout::ParsedLine>>(regions, steps);
        // A read error anywhere fails the whole file, whatever was taken before it.
        if (regions.failed()) {
            return std::unexpected("Failed to decode Codex session: " + regions.error());
        }
        counted = steps.counting;
        ParsedRollout parsed = state.finish();
        parsed.cut_short = account != nullptr && account->cut();
        return parsed;
    }
    // The one thread that reads the file only splits it into lines; they are checked on the
    // pool.
    lines->check_utf8(false);
    engine::take_lines_in_order<std::optional<rollout::ParsedLine>>(*lines, steps);
    // A read error anywhere fails the whole file, whatever was taken before it.
    if (const auto& error = lines->error()) {
        return std::unexpected("Failed to decode Codex session: " + *error);
    }
    counted = steps.counting;
    ParsedRollout parsed = state.finish();
    parsed.cut_short = account != nullptr && account->cut();
    return parsed;
}

std::expected<ParsedRollout, std::string> read_rollout(const std::filesystem::path& path,
                                                       Handover* handover,
                                                       engine::SessionBudget::Read* account,
                                                       Drain* drain, bool newest) {
    std::optional<engine::SessionBudget::Scope> own_account;
    if (account == nullptr && drain == nullptr) {
        std::error_code ec;
        const std::uint64_t size = std::filesystem::file_size(path, ec);
        const bool compressed = path.native().ends_with(".jsonl.zst");
        account = &*own_account.emplace(ec ? 0 : size * (compressed ? 8 : 1));
    }
    bool counted = false;
    if (!newest || handover != nullptr || drain != nullptr) {
        return read_rollout_once(path, handover, account, drain, 0, nullptr, counted);
    }
    // A file too large to show whole shows its newest part, from a turn's start: once cut,
    // the read lets go of what it built, counts what each further line costs, and reads
    // again from where the part that fits begins (agents/session_cut.hpp).
    const std::uint64_t mark = account->charged();
    agents::NewestPart part(agents::newest_part_room(engine::SessionBudget::bytes()));
    auto first = read_rollout_once(path, nullptr, account, nullptr, 0, &part, counted);
    if (!first || !counted) return first;
    const std::optional<agents::NewestPart::Start> start = part.start();
    if (!start) return first;
    first->messages = {};
    account->start_over(mark, start->left_out);
    // Never line 0 again: a part that begins there would have fitted whole.
    auto again = read_rollout_once(path, nullptr, account, nullptr,
                                   std::max<std::uint64_t>(start->line, 1), nullptr, counted);
    if (again) again->newest_part = true;
    return again;
}

}  // namespace

std::expected<ParsedRollout, std::string> parse_rollout(const std::filesystem::path& path,
                                                        Handover* handover,
                                                        engine::SessionBudget::Read* account,
                                                        bool newest) {
    return read_rollout(path, handover, account, nullptr, newest);
}

std::expected<ParsedRollout, std::string> parse_rollout_part(const std::filesystem::path& path,
                                                             engine::SessionBudget::Read& account,
                                                             agents::NewestPart* costs,
                                                             std::uint64_t from_line,
                                                             std::uint64_t until_line) {
    bool counted = false;
    return read_rollout_once(path, nullptr, &account, nullptr, from_line, costs, counted,
                             until_line);
}

std::expected<ParsedRollout, std::string> drain_rollout(const std::filesystem::path& path,
                                                        Drain& drain) {
    return read_rollout(path, nullptr, nullptr, &drain, false);
}

namespace detail {

void read_records_directly(bool on) {
    rollout::g_read_directly.store(on, std::memory_order_relaxed);
}

void publish_every_line(bool on) {
    rollout::g_publish_every_line.store(on, std::memory_order_relaxed);
}

void text_ahead_of_taker(std::optional<std::uint64_t> bytes) {
    rollout::g_text_ahead_of_taker.store(bytes.value_or(rollout::kTextAheadOfTaker),
                                         std::memory_order_relaxed);
}

}  // namespace detail

types::Msg rename_system_msg(std::optional<std::string> timestamp, std::string_view name) {
    // The name is the block's text too, so that the session is found by it.
    types::Msg msg =
        transcript::simple_msg("user", std::move(timestamp), transcript::text_block("text", name));
    msg.note =
        types::Note{std::string(kRenamedNote), {types::NoteValue{"name", std::string(name)}}};
    return msg;
}

std::string format_args(const Json* value) {
    if (value == nullptr) return {};
    if (value->is_string()) {
        const auto& text = value->get_ref<const std::string&>();
        if (auto parsed = parse_json_lossy(text)) return pretty_json(*parsed);
        return text;
    }
    return pretty_json(*value);
}

std::optional<std::string> tool_input_path(std::string_view text) {
    const std::size_t word = text.find("path");
    if (word == std::string_view::npos) return std::nullopt;
    const std::size_t colon = text.find(':', word + 4);
    if (colon == std::string_view::npos) return std::nullopt;
    std::size_t pos = rollout::skip_white_space(text, colon + 1);
    if (pos >= text.size() || (text[pos] != '"' && text[pos] != '\'')) return std::nullopt;
    const char quote = text[pos++];
    std::string value;
    while (pos < text.size()) {
        const char c = text[pos];
        if (c == quote) {
            if (value.empty()) return std::nullopt;
            return value;
        }
        if (c == '\\') {
            if (pos + 1 >= text.size()) return std::nullopt;
            const char e = text[pos + 1];
            value.push_back(e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e);
            pos += 2;
            continue;
        }
        value.push_back(c);
        ++pos;
    }
    return std::nullopt;
}

namespace {

// Whether the `lower.size()` bytes at `at` are `lower` in any ASCII letter case.
bool equals_lowered(std::string_view text, std::size_t at, std::string_view lower) {
    if (at + lower.size() > text.size()) return false;
    for (std::size_t i = 0; i < lower.size(); ++i) {
        if (util::ascii_lower(text[at + i]) != lower[i]) return false;
    }
    return true;
}

// Whether a phrase ends with the word that starts at `at`.
bool phrase_at(std::string_view text, std::size_t at) {
    const auto preceded = [&](std::string_view head) {
        return at >= head.size() && equals_lowered(text, at - head.size(), head);
    };
    if (equals_lowered(text, at, "error")) return preceded("script ");
    if (equals_lowered(text, at, "failed")) return preceded("verification ") || preceded("patch ");
    return false;
}

}  // namespace

bool text_indicates_tool_error(std::string_view text) {
    // Each phrase ends in "error" or "failed", words far rarer in an output than the letters
    // the phrases begin with. Their first and last letters are looked for together, sixteen
    // bytes at a time ("E" | 0x20 is "e", and no other byte is), and only where both are
    // found is the text read.
    const std::size_t n = text.size();
    std::size_t i = 0;
#ifdef __SSE2__
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const __m128i case_bit = _mm_set1_epi8(0x20);
    const __m128i e = _mm_set1_epi8('e');
    const __m128i r = _mm_set1_epi8('r');
    const __m128i f = _mm_set1_epi8('f');
    const __m128i d = _mm_set1_epi8('d');
    const auto load = [&](std::size_t at) {
        return _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at)),
                            case_bit);
    };
    // "error": 'e' here and 'r' four bytes on; "failed": 'f' here and 'd' five bytes on.
    for (; i + 5 + 16 <= n; i += 16) {
        const __m128i first = load(i);
        const __m128i hits =
            _mm_or_si128(_mm_and_si128(_mm_cmpeq_epi8(first, e), _mm_cmpeq_epi8(load(i + 4), r)),
                         _mm_and_si128(_mm_cmpeq_epi8(first, f), _mm_cmpeq_epi8(load(i + 5), d)));
        for (auto mask = static_cast<unsigned>(_mm_movemask_epi8(hits)); mask != 0;
             mask &= mask - 1) {
            if (phrase_at(text, i + static_cast<std::size_t>(__builtin_ctz(mask)))) return true;
        }
    }
#endif
    for (; i < n; ++i) {
        const char c = static_cast<char>(text[i] | 0x20);
        if ((c == 'e' || c == 'f') && phrase_at(text, i)) return true;
    }
    return false;
}

}  // namespace agents::codex
