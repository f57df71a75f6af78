#include "llm_trace/read.hpp"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "agents/session_cut.hpp"
#include "agents/source.hpp"
#include "engine/line_budget.hpp"
#include "engine/session_budget.hpp"
#include "history/sandbox.hpp"
#include "llm_trace/agent_traces.hpp"
#include "util/text.hpp"
#include "util/zstd_source.hpp"

namespace llm_trace {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUnsupported = "Unsupported history source";
constexpr std::string_view kNotAFile = "Expected a session history file";

std::atomic<void (*)()>& after_parse_hook() {
    static std::atomic<void (*)()> hook{nullptr};
    return hook;
}

// The sandbox words its open failures for the page; here they are the system's text.
std::string system_text(std::string_view text) {
    constexpr std::string_view prefix = "Cannot read session: ";
    if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
    return std::string(text);
}

struct Stamp {
    std::uint64_t size = 0;
    std::optional<struct timespec> mtime;
};

std::expected<Stamp, std::string> stamp_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(util::os_error_text(errno));
    Stamp s;
    s.size = static_cast<std::uint64_t>(st.st_size);
    s.mtime = st.st_mtim;
    if (!S_ISREG(st.st_mode)) s.size = ~std::uint64_t{0};
    return s;
}

bool same(const Stamp& a, const Stamp& b) {
    if (a.size != b.size) return false;
    if (a.mtime.has_value() != b.mtime.has_value()) return false;
    if (!a.mtime) return true;
    return a.mtime->tv_sec == b.mtime->tv_sec && a.mtime->tv_nsec == b.mtime->tv_nsec;
}

// A test hook of the loopback tests: a pause between the parse and the change check, in
// which a test appends to the session.
void test_pause() {
    const char* value = std::getenv("FENNELWICK_TEST_TRACE_PAUSE_MS");
    if (value == nullptr || *value == '\0') return;
    const long ms = std::strtol(value, nullptr, 10);
    if (ms > 0 && ms <= 60000) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

HistoryReader::HistoryReader(util::UniqueFd fd, std::unique_ptr<util::ByteSource> decoder,
                             std::uint64_t size_hint)
    : fd_(std::move(fd)), size_hint_(size_hint), decoder_(std::move(decoder)) {
    if (decoder_)
        lines_ = std::make_unique<util::LineReader>(*decoder_);
    else
        lines_ = std::make_unique<util::LineReader>(fd_.get(), size_hint);
}

std::expected<HistoryReader, std::string> history_reader(const fs::path& approved) {
    auto fd = history::open_approved(approved);
    if (!fd) return std::unexpected(system_text(fd.error()));
    struct stat st {};
    const std::uint64_t size =
        ::fstat(fd->get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    std::unique_ptr<util::ByteSource> decoder;
    if (approved.extension() == ".zst") {
        auto zstd = util::ZstdSource::open(fd->get());
        if (!zstd) return std::unexpected(zstd.error());
        decoder = std::move(*zstd);
    }
    return HistoryReader(std::move(*fd), std::move(decoder), size);
}

std::optional<Record> Records::next() {
    while (auto line = lines_.next()) {
        if (util::is_blank(*line)) continue;
        const std::uint64_t number = lines_.line_number();
        if (number < from_ && keep_ == nullptr) continue;
        if (auto value = parser_.parse(*line, lines_.capacity_after(*line))) {
            if (number < from_ && !keep_(*value)) continue;
            return Record{number, *value};
        }
    }
    return std::nullopt;
}

std::optional<std::string> Records::error() const {
    if (!lines_.failed()) return std::nullopt;
    return lines_.error().empty() ? std::string("read failed") : lines_.error();
}

std::string context_preview_text(std::string_view text) {
    if (text.size() <= kContextPreviewBytes) return std::string(text);
    std::string out = util::utf8_lossy(text.substr(0, kContextPreviewBytes));
    out += kPreviewCut;
    return out;
}

std::string context_preview(Json value) {
    if (auto text = util::json::as_text(value)) return context_preview_text(*text);
    const std::string json =
        util::json::value_text(value, util::json::Writer::Indent::two_spaces, kContextPreviewBytes);
    return context_preview_text(json);
}

std::optional<Summary> summary(std::uint64_t line, std::string_view text) {
    const std::string_view trimmed = util::trim(text);
    if (trimmed.empty()) return std::nullopt;
    return Summary{line, context_preview_text(trimmed)};
}

std::uint64_t expected_text(std::string_view agent, std::string_view path) {
    const AgentTrace* format = agent_trace(agent);
    if (format == nullptr || (!format->id_prefix.empty() && path.starts_with(format->id_prefix)))
        return 0;
    std::error_code ec;
    const fs::path canonical = fs::canonical(fs::path(path), ec);
    if (ec || !util::is_valid_utf8(canonical.native())) return 0;
    const auto approved = history::validate_history_path(agent, canonical.native());
    return approved ? engine::LineBudget::text_of_file(*approved) : 0;
}

namespace {

// The first line of `file` that the session reader shows when it shows the session's newest
// part only; nothing when it shows the session whole or from its oldest part. Asked of the
// reader itself, so that the two views cut where the one rule says, whatever it says.
std::optional<std::uint64_t> reader_part_start(std::string_view agent, const std::string& file) {
    auto source = agents::source(agent);
    if (!source) return std::nullopt;
    auto messages = (*source)->read_session_at(file, std::nullopt);
    if (!messages || messages->empty() || messages->front().msg_id != agents::kCutMessageId)
        return std::nullopt;
    std::optional<std::uint64_t> first;
    // The reader names files from the home as given, which a link may lead to (a home kept
    // on another disk): a file is the traced one when it is the same file.
    std::string known_same = file, known_other;
    const auto same_file = [&](const std::string& path) {
        if (path == known_same) return true;
        if (path == known_other) return false;
        std::error_code ec;
        const bool same = fs::canonical(fs::path(path), ec).native() == file && !ec;
        (same ? known_same : known_other) = path;
        return same;
    };
    const auto take = [&](const auto& locator) {
        if (locator.line == 0 || !same_file(locator.path)) return;
        if (!first || locator.line < *first) first = locator.line;
    };
    for (const types::Msg& msg : *messages) {
        if (!msg.source_locator) continue;
        if (const auto* plain = std::get_if<types::JsonlLocator>(&*msg.source_locator))
            take(*plain);
        if (const auto* packed = std::get_if<types::ZstdJsonlLocator>(&*msg.source_locator))
            take(*packed);
    }
    return first;
}

// Where a trace cut by its own budget starts its newest part when the session reader shows
// the file whole: seven eighths as many lines before the end as the cut trace reached from
// the start, so that a part a little heavier than the start still ends at the end. Nothing
// when the file cannot be read again or the cut trace reached no call.
std::optional<std::uint64_t> newest_lines_start(const fs::path& approved, const Trace& cut) {
    std::uint64_t reached = 0;
    for (const Call& call : cut.calls) reached = std::max(reached, call.line);
    if (reached == 0) return std::nullopt;
    auto reader = history_reader(approved);
    if (!reader) return std::nullopt;
    util::LineReader& lines = reader->lines();
    while (lines.next()) {
    }
    if (lines.failed()) return std::nullopt;
    const std::uint64_t count = lines.line_number();
    reached -= reached / 8;
    if (count <= reached) return std::nullopt;
    return count - reached + 1;
}

}  // namespace

void set_after_parse_hook(void (*hook)()) {
    after_parse_hook().store(hook);
}

std::expected<Trace, std::string> read_mode(std::string_view agent, std::string_view path,
                                            bool review) {
    const AgentTrace* format = agent_trace(agent);
    if (format != nullptr && format->read_id != nullptr && path.starts_with(format->id_prefix) &&
        util::is_valid_utf8(path)) {
        if (auto ok = history::validate_history_path(agent, path); !ok)
            return std::unexpected(ok.error());
        return format->read_id(path.substr(format->id_prefix.size()), review);
    }
    std::error_code ec;
    const fs::path canonical = fs::canonical(fs::path(path), ec);
    if (ec) return std::unexpected(ec.message());
    if (!util::is_valid_utf8(canonical.native())) return std::unexpected("Invalid history path");
    auto approved = history::validate_history_path(agent, canonical.native());
    if (!approved) return std::unexpected(approved.error());
    const auto before = stamp_of(*approved);
    if (!before) return std::unexpected(before.error());
    if (before->size == ~std::uint64_t{0}) return std::unexpected(std::string(kNotAFile));

    if (format == nullptr) return std::unexpected(std::string(kUnsupported));
    // Only a read this trace's own reading cut starts over: one cut before it began belongs to
    // another reader of the same account.
    engine::SessionBudget::Read* account = engine::SessionBudget::Read::current();
    if (account != nullptr && account->cut()) account = nullptr;
    const std::uint64_t mark = account != nullptr ? account->charged() : 0;
    // The file read last stays open until the change check below, as it always was: a test
    // that appends while the read is paused knows by it that the read has begun.
    std::optional<HistoryReader> held;
    const auto read_from = [&](std::uint64_t from_line) -> std::expected<HistoryRead, std::string> {
        held.reset();
        auto reader = history_reader(*approved);
        if (!reader) return std::unexpected(reader.error());
        held.emplace(std::move(*reader));
        return format->read_history(*held, *approved, review, from_line);
    };
    auto read = read_from(0);
    if (!read) return std::unexpected(read.error());
    if (read->history && read->history->partial && account != nullptr) {
        // Too large to trace whole: the trace lets go of what it built and covers the part the
        // session reader shows, from where it begins. The reader charges the same account, and
        // then lets go of its messages too.
        // What each pass let go of goes back to the system before the next one builds: the
        // pool's threads build in arenas of their own and would not find it.
        const auto newest_lines =
            read->history ? newest_lines_start(*approved, *read->history) : std::nullopt;
        *read = HistoryRead{};
        engine::LineBudget::give_back();
        account->start_over(mark, 0);
        auto from = reader_part_start(agent, approved->native());
        // The reader shows it whole, but the trace cannot be: its newest calls, not its oldest.
        if (!from) from = newest_lines;
        engine::LineBudget::give_back();
        account->start_over(mark, 0);
        auto part = read_from(from.value_or(0));
        if (!part) return std::unexpected(part.error());
        *read = std::move(*part);
        if (from && read->history) {
            read->history->partial = true;
            read->history->newest_part = true;
        }
    }
    std::expected<Trace, std::string>& trace = read->history;
    if (!trace) return std::unexpected(trace.error());
    if (read->recorded_error) return std::unexpected(*read->recorded_error);
    if (read->recorded) trace->merge(std::move(*read->recorded));

    if (auto hook = after_parse_hook().load()) hook();
    test_pause();
    const auto after = stamp_of(*approved);
    if (!after) return std::unexpected(after.error());
    if (!same(*before, *after)) return std::unexpected(std::string(kChangedWhileReading));
    return std::move(*trace);
}

}  // namespace llm_trace
