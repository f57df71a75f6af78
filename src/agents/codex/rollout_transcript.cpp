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
#include "engine/line_budget.hpp"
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

namespace {

// Where a whole read hands on its reading state, to read on from where it ended.
struct KeepReading {
    std::size_t max_open = 0;
    std::unique_ptr<RolloutReadOn> kept;
};

}  // namespace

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
    // The last line taken, and, reading on without an account, what the lines cost.
    std::uint64_t last_number = 0;
    std::uint64_t read_on_cost = 0;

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
        last_number = std::max(last_number, line.number);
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
        if (account == nullptr) {
            read_on_cost += cost;
            return;
        }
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
        if (account == nullptr) return state.sealed_touched();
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

// The whole lines of an append read into memory, numbered on from the lines before it.
struct AppendedLines {
    struct Line {
        std::string_view text;
        std::uint64_t number = 0;
        bool valid_utf8 = true;
    };
    std::string_view rest;
    std::uint64_t number = 0;
    bool too_long = false;

    std::optional<Line> next() {
        if (rest.empty() || too_long) return std::nullopt;
        const std::size_t feed = rest.find('\n');
        const std::string_view text = rest.substr(0, feed);
        rest.remove_prefix(feed == std::string_view::npos ? rest.size() : feed + 1);
        // The whole read passes such a line over: reading on does not vouch for that.
        if (text.size() > util::kMaxLineBytes) {
            too_long = true;
            return std::nullopt;
        }
        return Line{text, ++number, true};
    }
};

// The lines of a compressed rollout decoded from a place on, numbered from the file's start.
struct ResumedLines {
    storage::RolloutReader& reader;
    std::uint64_t base = 0;

    std::optional<storage::RolloutLine> next() {
        auto line = reader.next();
        if (line) line->number += base;
        return line;
    }
};

}  // namespace

// Ends a whole read that read the file to `place`, keeping its reading in `keep` where it
// can go on from there.
ParsedRollout finish_kept(std::unique_ptr<RolloutState> state, util::UniqueFd file, bool compressed,
                          RolloutReadOn::Place place, std::uint64_t charged, KeepReading& keep) {
    bool kept = false;
    ParsedRollout parsed = state->finish_keeping_open(keep.max_open, kept);
    if (!kept || !file) return parsed;
    if (!compressed && place.offset > 0) {
        // A line still being written is read by a later whole read, not here.
        char last = 0;
        if (util::pread_full(file.get(), &last, 1, place.offset - 1) != 1 || last != '\n')
            return parsed;
    }
    keep.kept = std::make_unique<RolloutReadOn>(std::move(state), std::move(file), compressed,
                                                place, charged);
    return parsed;
}

}  // namespace rollout

RolloutReadOn::RolloutReadOn(std::unique_ptr<rollout::RolloutState> state, util::UniqueFd file,
                             bool compressed, Place place, std::uint64_t charged)
    : state_(std::move(state)),
      file_(std::move(file)),
      compressed_(compressed),
      place_(place),
      charged_(charged) {}

RolloutReadOn::~RolloutReadOn() = default;

std::span<const types::Msg> RolloutReadOn::held() const {
    return state_->messages();
}

std::size_t RolloutReadOn::sealed() const {
    return state_->sealed();
}

std::size_t RolloutReadOn::turn_mark() const {
    return state_->turn_mark();
}

void RolloutReadOn::seal() {
    state_->seal_to_turn_mark();
}

const ParsedRollout& RolloutReadOn::facts() const {
    return state_->facts();
}

bool RolloutReadOn::read_on() {
    if (!state_ || !file_) return false;
    const auto spent = [this] {
        state_.reset();
        return false;
    };
    struct stat st {};
    if (::fstat(file_.get(), &st) != 0) return spent();
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size < place_.offset) return spent();
    if (size == place_.offset) return true;
    const std::uint64_t length = size - place_.offset;
    if (length > kReadOnBytes) return spent();
    // The appended lines may hold a long one, as any read's.
    const engine::LineBudget::Hold hold = engine::LineBudget::reserve(
        engine::LineBudget::for_text(compressed_ ? 8 * length : length));
    try {
        rollout::RolloutState& state = *state_;
        rollout::RolloutSteps steps{
            state,
            state.path_text(),
            compressed_,
            false,
            !compressed_,
            engine::PrefaultAhead(state.messages().data(),
                                  state.messages().capacity() * sizeof(types::Msg)),
            nullptr,
            nullptr};
        Place now;
        if (!compressed_) {
            std::string bytes(static_cast<std::size_t>(length), '\0');
            if (util::pread_full(file_.get(), bytes.data(), bytes.size(), place_.offset) !=
                static_cast<ssize_t>(length))
                return spent();
            bytes_read_ += length;
            if (bytes.back() != '\n') return spent();
            rollout::AppendedLines lines{bytes, place_.lines};
            engine::take_lines_in_order<std::optional<rollout::ParsedLine>>(lines, steps);
            if (lines.too_long) return spent();
            now = Place{size, place_.decoded + length, lines.number};
        } else {
            util::UniqueFd file(::dup(file_.get()));
            if (!file) return spent();
            auto reader = storage::resume_rollout_fd(std::move(file), place_);
            if (!reader) return spent();
            (*reader)->check_utf8(false);
            rollout::ResumedLines lines{**reader, place_.lines};
            engine::take_lines_in_order<std::optional<rollout::ParsedLine>>(lines, steps);
            if ((*reader)->error()) return spent();
            const std::optional<Place> place = (*reader)->place();
            // Text after the last frame that ended a line belongs to a line still written.
            if (!place || place->lines < steps.last_number) return spent();
            bytes_read_ += place->offset - place_.offset;
            now = *place;
        }
        if (state.sealed_touched()) return spent();
        // Past the budget the whole read is cut: it is that read which says so.
        const std::uint64_t charged = charged_ + steps.read_on_cost;
        if (charged > engine::SessionBudget::bytes() / 8 * 7) return spent();
        charged_ = charged;
        place_ = now;
        return true;
    } catch (...) {
        return spent();
    }
}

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
    std::uint64_t until_line = std::numeric_limits<std::uint64_t>::max(),
    KeepReading* keep = nullptr) {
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

    auto owned_state = std::make_unique<rollout::RolloutState>(std::move(path_text), compressed);
    rollout::RolloutState& state = *owned_state;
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
        if (keep != nullptr && !counted && account != nullptr && !account->cut()) {
            return rollout::finish_kept(
                std::move(owned_state), std::move(*fd), false,
                RolloutReadOn::Place{text_size, text_size, steps.last_number}, account->charged(),
                *keep);
        }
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
    if (keep != nullptr && compressed && !counted && account != nullptr && !account->cut()) {
        if (const auto place = lines->place(); place && place->lines >= steps.last_number) {
            return rollout::finish_kept(std::move(owned_state), util::UniqueFd(::dup(lines->fd())),
                                        true, *place, account->charged(), *keep);
        }
    }
    ParsedRollout parsed = state.finish();
    parsed.cut_short = account != nullptr && account->cut();
    return parsed;
}

std::expected<ParsedRollout, std::string> read_rollout(const std::filesystem::path& path,
                                                       Handover* handover,
                                                       engine::SessionBudget::Read* account,
                                                       Drain* drain, bool newest,
                                                       KeepReading* keep = nullptr) {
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
    auto first = read_rollout_once(path, nullptr, account, nullptr, 0, &part, counted,
                                   std::numeric_limits<std::uint64_t>::max(), keep);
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

std::expected<ParsedRollout, std::string> parse_rollout_kept(const std::filesystem::path& path,
                                                             engine::SessionBudget::Read& account,
                                                             std::size_t max_open,
                                                             std::unique_ptr<RolloutReadOn>& kept) {
    KeepReading keep{max_open, nullptr};
    auto parsed = read_rollout(path, nullptr, &account, nullptr, true, &keep);
    if (parsed && !parsed->newest_part && !parsed->cut_short) kept = std::move(keep.kept);
    return parsed;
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
