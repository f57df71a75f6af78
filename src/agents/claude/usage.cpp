#include "agents/claude/usage.hpp"

#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <vector>

#include "util/backward_scan.hpp"
#include "util/paths.hpp"
#include "util/postprocess.hpp"
#include "util/text.hpp"

namespace agents::claude {

namespace {

namespace od = simdjson::ondemand;

constexpr std::size_t kReadBlock = 1 << 20;  // bytes per read

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

// A copy of one line with the zero padding the parser reads past the end; reused.
class PaddedLine {
  public:
    std::string_view set(std::string_view line) {
        const std::size_t need = line.size() + simdjson::SIMDJSON_PADDING;
        if (buf_.size() < need) buf_.resize(need);
        std::memcpy(buf_.data(), line.data(), line.size());
        std::memset(buf_.data() + line.size(), 0, simdjson::SIMDJSON_PADDING);
        size_ = line.size();
        return {buf_.data(), size_};
    }
    simdjson::padded_string_view view() const {
        return simdjson::padded_string_view(buf_.data(), size_, buf_.size());
    }

  private:
    std::vector<char> buf_;
    std::size_t size_ = 0;
};

// 0 unless a non-negative integer that fits in 64 bits.
std::uint64_t count_of(od::object& usage, std::string_view key) {
    std::uint64_t n = 0;
    if (usage.find_field_unordered(key).get_uint64().get(n) != simdjson::SUCCESS) return 0;
    return n;
}

struct Counts {
    std::uint64_t input = 0, output = 0, cache_creation = 0, cache_read = 0;

    std::uint64_t total() const {
        return add_saturating(add_saturating(input, output),
                              add_saturating(cache_creation, cache_read));
    }
};

Counts counts_of(od::object& usage) {
    Counts c;
    c.input = count_of(usage, "input_tokens");
    c.output = count_of(usage, "output_tokens");
    c.cache_creation = count_of(usage, "cache_creation_input_tokens");
    c.cache_read = count_of(usage, "cache_read_input_tokens");
    return c;
}

// Sums the usage of the records of one file, one reply per message identifier.
class UsageSum {
  public:
    void line(std::string_view bytes) {
        // Only a record that mentions a usage can add anything.
        if (::memmem(bytes.data(), bytes.size(), "usage", 5) == nullptr) return;
        if (!parse(bytes) && !util::is_valid_utf8(bytes)) {
            // A damaged byte costs the line its bad sequences, not the rest of the file.
            const std::string repaired = util::utf8_lossy(bytes);
            parse(repaired);
        }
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
    static void add(Counts& sum, const Counts& c) {
        sum.input = add_saturating(sum.input, c.input);
        sum.output = add_saturating(sum.output, c.output);
        sum.cache_creation = add_saturating(sum.cache_creation, c.cache_creation);
        sum.cache_read = add_saturating(sum.cache_read, c.cache_read);
    }

    // False when the line is not one JSON object.
    bool parse(std::string_view bytes) {
        line_.set(bytes);
        od::document doc;
        if (parser_.iterate(line_.view()).get(doc) != simdjson::SUCCESS) return false;
        od::object record;
        if (doc.get_object().get(record) != simdjson::SUCCESS) return false;

        std::optional<std::string> id;
        std::optional<Counts> counts;
        od::object message;
        if (record.find_field_unordered("message").get_object().get(message) == simdjson::SUCCESS) {
            std::string_view text;
            if (message.find_field_unordered("id").get_string().get(text) == simdjson::SUCCESS &&
                !text.empty()) {
                id.emplace(text);
            }
            od::object usage;
            if (message.find_field_unordered("usage").get_object().get(usage) ==
                simdjson::SUCCESS) {
                counts = counts_of(usage);
            }
        }
        if (!counts) {
            od::object usage;
            if (record.find_field_unordered("usage").get_object().get(usage) == simdjson::SUCCESS) {
                counts = counts_of(usage);
            }
        }
        if (!counts) return true;
        if (!id) {
            add(loose_, *counts);
            return true;
        }
        // The lines of one reply repeat its usage as it grew: the largest total (the later
        // line on equal totals) is the reply's usage.
        auto [it, inserted] = by_id_.try_emplace(std::move(*id), *counts);
        if (!inserted && counts->total() >= it->second.total()) it->second = *counts;
        return true;
    }

    od::parser parser_;
    PaddedLine line_;
    Counts loose_;
    std::unordered_map<std::string, Counts> by_id_;
};

ssize_t read_some(int fd, char* buf, std::size_t size) {
    while (true) {
        const ssize_t n = ::read(fd, buf, size);
        if (n >= 0 || errno != EINTR) return n;
    }
}

// The prompt text of a user record: a string content, or its non-blank text parts joined
// by line feeds.
std::optional<std::string> prompt_text(od::parser& parser, const PaddedLine& line) {
    od::document doc;
    if (parser.iterate(line.view()).get(doc) != simdjson::SUCCESS) return std::nullopt;
    od::object record;
    if (doc.get_object().get(record) != simdjson::SUCCESS) return std::nullopt;
    std::string_view type;
    if (record.find_field_unordered("type").get_string().get(type) != simdjson::SUCCESS ||
        type != "user") {
        return std::nullopt;
    }
    od::object message;
    if (record.find_field_unordered("message").get_object().get(message) != simdjson::SUCCESS) {
        return std::nullopt;
    }
    od::value content;
    if (message.find_field_unordered("content").get(content) != simdjson::SUCCESS) {
        return std::nullopt;
    }
    od::json_type kind;
    if (content.type().get(kind) != simdjson::SUCCESS) return std::nullopt;
    if (kind == od::json_type::string) {
        std::string_view text;
        if (content.get_string().get(text) != simdjson::SUCCESS) return std::nullopt;
        return std::string(text);
    }
    if (kind != od::json_type::array) return std::nullopt;
    od::array parts;
    if (content.get_array().get(parts) != simdjson::SUCCESS) return std::nullopt;
    std::optional<std::string> joined;
    for (auto element : parts) {
        od::object part;
        if (element.get_object().get(part) != simdjson::SUCCESS) continue;
        std::string_view part_type;
        if (part.find_field_unordered("type").get_string().get(part_type) != simdjson::SUCCESS ||
            part_type != "text") {
            continue;
        }
        std::string_view text;
        if (part.find_field_unordered("text").get_string().get(text) != simdjson::SUCCESS ||
            util::is_blank(text)) {
            continue;
        }
        if (joined) {
            *joined += '\n';
            joined->append(text);
        } else {
            joined.emplace(text);
        }
    }
    return joined;
}

// The line test: the subtitle of a user record's prompt text, if any.
std::optional<std::string> subtitle_of(od::parser& parser, const PaddedLine& line) {
    auto text = prompt_text(parser, line);
    if (!text) return std::nullopt;
    std::string subtitle = util::truncate_subtitle(*text);
    if (subtitle.empty()) return std::nullopt;
    return subtitle;
}

}  // namespace

std::optional<std::string> last_user_text(std::string_view line) {
    od::parser parser;
    PaddedLine padded;
    padded.set(line);
    return subtitle_of(parser, padded);
}

types::UsageSummary usage_summary_of(const std::filesystem::path& approved) {
    auto fd = util::open_approved(approved);
    if (!fd) return {};
    UsageSum sum;
    std::vector<char> buf(kReadBlock);
    std::string pending;  // the start of a line that continues in the next read
    while (true) {
        const ssize_t n = read_some(fd->get(), buf.data(), buf.size());
        if (n <= 0) break;  // end of file, or a read error: the sums so far stand
        std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
        std::size_t start = 0;
        while (true) {
            const std::size_t lf = chunk.find('\n', start);
            if (lf == std::string_view::npos) break;
            if (pending.empty()) {
                sum.line(chunk.substr(start, lf - start));
            } else {
                pending.append(chunk.substr(start, lf - start));
                sum.line(pending);
                pending.clear();
            }
            start = lf + 1;
        }
        pending.append(chunk.substr(start));
    }
    if (!pending.empty()) sum.line(pending);
    return sum.result();
}

std::optional<std::string> last_prompt_of(const std::filesystem::path& approved) {
    auto fd = util::open_approved(approved);
    if (!fd) return std::nullopt;
    od::parser parser;
    PaddedLine padded;
    return util::scan_lines_backwards(fd->get(), [&](std::string_view line) {
        padded.set(line);
        return subtitle_of(parser, padded);
    });
}

Result<types::UsageSummary> usage_summary(std::string_view path) {
    auto approved = util::validate_history_path("claude", path);
    if (!approved) return std::unexpected(std::move(approved.error()));
    return usage_summary_of(*approved);
}

Result<std::optional<std::string>> last_prompt(std::string_view path) {
    auto approved = util::validate_history_path("claude", path);
    if (!approved) return std::unexpected(std::move(approved.error()));
    return last_prompt_of(*approved);
}

}  // namespace agents::claude
