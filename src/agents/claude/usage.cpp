#include "agents/claude/usage.hpp"

#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <limits>
#include <unordered_map>
#include <vector>

#include "agents/claude/format.hpp"
#include "agents/json_fields.hpp"
#include "engine/session_budget.hpp"
#include "history/sandbox.hpp"
#include "transcript/postprocess.hpp"
#include "util/backward_scan.hpp"
#include "util/flat_string_map.hpp"
#include "util/io.hpp"
#include "util/line_reader.hpp"
#include "util/saturating.hpp"
#include "util/text.hpp"

namespace agents::claude {

namespace {

namespace od = simdjson::ondemand;

using json::Text;
namespace fmt_key = format::key;
namespace uk = format::usage_key;

struct Counts {
    std::uint64_t input = 0, output = 0, cache_creation = 0, cache_read = 0;

    std::uint64_t total() const {
        return util::saturating_add(util::saturating_add(input, output),
                                    util::saturating_add(cache_creation, cache_read));
    }
};

// `c` added to `sum`, each count saturating.
void add_counts(Counts& sum, const Counts& c) {
    sum.input = util::saturating_add(sum.input, c.input);
    sum.output = util::saturating_add(sum.output, c.output);
    sum.cache_creation = util::saturating_add(sum.cache_creation, c.cache_creation);
    sum.cache_read = util::saturating_add(sum.cache_read, c.cache_read);
}

// One count of a usage object into `c`; any other key is passed over.
bool read_count_member(std::string_view key, od::value count, Counts& c) {
    std::uint64_t* slot = key == uk::input_tokens                  ? &c.input
                          : key == uk::output_tokens               ? &c.output
                          : key == uk::cache_creation_input_tokens ? &c.cache_creation
                          : key == uk::cache_read_input_tokens     ? &c.cache_read
                                                                   : nullptr;
    if (slot == nullptr) return true;
    std::optional<std::uint64_t> n;
    if (!json::read_count(count, n)) return false;
    *slot = n.value_or(0);
    return true;
}

// The counts of a "usage" value: each one 0 unless a non-negative integer that fits in 64
// bits; nothing when the value is not an object. The advisor's iterations, which the
// reply's own counts leave out, are added to them.
bool read_counts(od::value v, std::optional<Counts>& out) {
    od::json_type type;
    if (v.type().get(type) != simdjson::SUCCESS) return false;
    out.reset();
    if (type != od::json_type::object) return true;
    Counts c;
    Counts advisors;
    const bool ok = json::each_member(v, [&](std::string_view key, od::value value) {
        if (key != uk::iterations) return read_count_member(key, value, c);
        advisors = Counts{};
        return json::each_element(value, [&](od::value entry) {
            Text it_type;
            Counts it;
            const bool read = json::each_member(entry, [&](std::string_view k, od::value n) {
                if (k == uk::iteration_type) return json::read_text(n, it_type);
                return read_count_member(k, n, it);
            });
            if (read && it_type == uk::advisor_iteration) add_counts(advisors, it);
            return read;
        });
    });
    if (!ok) return false;
    add_counts(c, advisors);
    out = c;
    return true;
}

// What a reply's entry holds in the table of replies: its node (link, key, counts) as the
// allocator rounds it, and its bucket.
constexpr std::uint64_t kReplyBytes = 80;

// Sums the usage of the records of one file, one reply per message identifier. Each reply
// kept is charged to `account` (the session budget), as the other reads of a session charge
// what they keep: a file of millions of distinct replies ends its sum where the budget does.
class UsageSum {
  public:
    explicit UsageSum(engine::SessionBudget::Read& account) : account_(account) {}

    // False once the budget is cut: nothing more is summed.
    bool open() const { return !cut_; }

    void line(std::string_view bytes) {
        // Only a record that mentions a usage can add anything.
        if (::memmem(bytes.data(), bytes.size(), "usage", 5) == nullptr) return;
        parse(bytes);
    }

    types::UsageSummary result() const {
        Counts sum = loose_;
        for (const auto& [id, c] : by_id_) add(sum, c);
        types::UsageSummary s;
        s.input_tokens = sum.input;
        s.output_tokens = sum.output;
        s.cache_creation_input_tokens = sum.cache_creation;
        s.cache_read_input_tokens = sum.cache_read;
        s.total = sum.total();
        return s;
    }

  private:
    static void add(Counts& sum, const Counts& c) { add_counts(sum, c); }

    // A line adds only when it was read whole: a record cut short or damaged in its
    // structure counts nothing.
    void parse(std::string_view bytes) {
        Text id;
        std::optional<Counts> in_message;
        std::optional<Counts> top;
        const bool ok = parser_.parse(bytes, 0, [&](od::document& doc) {
            id.reset();
            in_message.reset();
            top.reset();
            od::object record;
            if (doc.get_object().get(record) != simdjson::SUCCESS) return false;
            return json::each_member(record, [&](std::string_view key, od::value v) {
                if (key == fmt_key::message) {
                    id.reset();
                    in_message.reset();
                    return json::each_member(v, [&](std::string_view k, od::value mv) {
                        if (k == format::message_key::id) return json::read_text(mv, id);
                        if (k == format::message_key::usage) return read_counts(mv, in_message);
                        return true;
                    });
                }
                if (key == fmt_key::usage) return read_counts(v, top);
                return true;
            });
        });
        if (!ok) return;
        const std::optional<Counts>& counts = in_message ? in_message : top;
        if (!counts) return;
        if (!id || id->empty()) {
            add(loose_, *counts);
            return;
        }
        // The lines of one reply repeat its usage as it grew: the largest total (the later
        // line on equal totals) is the reply's usage.
        const std::uint64_t key = util::string_hash(*id);
        if (const auto it = by_id_.find(key); it != by_id_.end()) {
            if (counts->total() >= it->second.total()) it->second = *counts;
            return;
        }
        if (!account_.charge(kReplyBytes)) {
            cut_ = true;
            return;
        }
        by_id_.emplace(key, *counts);
    }

    engine::SessionBudget::Read& account_;
    bool cut_ = false;
    json::LineParser parser_;
    Counts loose_;
    // Replies by the hash of their identifier: what a reply keeps costs the same however long
    // a file makes its identifiers, and counts it once as well as its text would.
    std::unordered_map<std::uint64_t, Counts> by_id_;
};

// The prompt of a "content" value: a string as it stands, or the non-blank "text" parts
// of an array joined by line feeds.
bool read_prompt_content(od::value v, std::optional<std::string>& out) {
    out.reset();
    od::json_type type;
    if (v.type().get(type) != simdjson::SUCCESS) return false;
    if (type == od::json_type::string) {
        std::string_view text;
        if (v.get_string().get(text) != simdjson::SUCCESS) return false;
        out.emplace(text);
        return true;
    }
    return json::each_element(v, [&](od::value element) {
        Text part_type;
        Text text;
        const bool ok = json::each_member(element, [&](std::string_view key, od::value pv) {
            if (key == format::part_key::type) return json::read_text(pv, part_type);
            if (key == format::part_key::text) return json::read_text(pv, text);
            return true;
        });
        if (!ok) return false;
        if (part_type.value_or(std::string_view()) != format::part_type::text || !text ||
            util::is_blank(*text))
            return true;
        if (out) {
            *out += '\n';
            out->append(*text);
        } else {
            out.emplace(*text);
        }
        return true;
    });
}

// The line test: the subtitle of a user record's prompt text, if any.
std::optional<std::string> subtitle_of(json::LineParser& parser, std::string_view line) {
    bool user = false;
    std::optional<std::string> text;
    const bool ok = parser.parse(line, 0, [&](od::document& doc) {
        user = false;
        text.reset();
        od::object record;
        if (doc.get_object().get(record) != simdjson::SUCCESS) return false;
        return json::each_member(record, [&](std::string_view key, od::value v) {
            if (key == fmt_key::type) {
                Text type;
                if (!json::read_text(v, type)) return false;
                user = type == format::record_type::user;
                return true;
            }
            if (key == fmt_key::message) {
                text.reset();
                return json::each_member(v, [&](std::string_view k, od::value mv) {
                    if (k == format::message_key::content) return read_prompt_content(mv, text);
                    return true;
                });
            }
            return true;
        });
    });
    if (!ok || !user || !text) return std::nullopt;
    std::string subtitle = transcript::truncate_subtitle(*text);
    if (subtitle.empty()) return std::nullopt;
    return subtitle;
}

}  // namespace

std::optional<std::string> last_user_text(std::string_view line) {
    json::LineParser parser;
    return subtitle_of(parser, line);
}

types::UsageSummary usage_summary_of(const std::filesystem::path& approved) {
    auto fd = history::open_approved(approved);
    if (!fd) return {};
    struct stat st {};
    const std::uint64_t size =
        ::fstat(fd->get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    const engine::SessionBudget::Scope budget(0);
    UsageSum sum(*budget);
    // A read error, or the budget's end, ends the file: the sums so far stand.
    util::LineReader lines(fd->get(), size);
    lines.scan_window();
    while (sum.open()) {
        const auto line = lines.next();
        if (!line) break;
        sum.line(*line);
    }
    return sum.result();
}

std::optional<std::string> last_prompt_of(const std::filesystem::path& approved) {
    auto fd = history::open_approved(approved);
    if (!fd) return std::nullopt;
    json::LineParser parser;
    return util::scan_lines_backwards(
        fd->get(), [&](std::string_view line) { return subtitle_of(parser, line); });
}

Result<types::UsageSummary> usage_summary(std::string_view path) {
    auto approved = history::validate_history_path("claude", path);
    if (!approved) return std::unexpected(std::move(approved.error()));
    return usage_summary_of(*approved);
}

Result<std::optional<std::string>> last_prompt(std::string_view path) {
    auto approved = history::validate_history_path("claude", path);
    if (!approved) return std::unexpected(std::move(approved.error()));
    return last_prompt_of(*approved);
}

}  // namespace agents::claude
