#include "agents/claude/turns.hpp"

#include <fcntl.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "agents/claude/format.hpp"
#include "agents/json_fields.hpp"
#include "engine/session_budget.hpp"
#include "history/sandbox.hpp"
#include "usage/pricing.hpp"
#include "usage/shell.hpp"
#include "util/hash.hpp"
#include "util/line_reader.hpp"
#include "util/path_text.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace agents::claude {

namespace {

namespace od = simdjson::ondemand;
using simdjson::SUCCESS;
using usage::types::CallRecord;
using usage::types::ObservedUsage;
using usage::types::Turn;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::string_view kOpenFailed = "Cannot open Claude history: ";
constexpr std::string_view kReadFailed = "Cannot read Claude history: ";

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
    return b > kMax - a ? kMax : a + b;
}

using util::StringHash;

using Text = std::optional<std::string_view>;

// One "tool_use" content part, as far as the statistics look at it.
struct ToolUse {
    std::string_view name;
    Text id;
    enum class Input { none, string, json } input_kind = Input::none;
    std::string_view input;  // the string, or the raw JSON text of any other value
};

struct Usage {
    std::optional<std::uint64_t> input, output, cache_read, cache_creation;
    std::optional<std::uint64_t> ephemeral_5m, ephemeral_1h, thinking;
};

// One inference of another model that a reply consulted on the way (the advisor), with its
// own counts: the reply's usage leaves it out.
struct AdvisorIteration {
    Text model;
    Usage usage;
};

// The few keys of one record that turns and calls are made of. Texts are views into the
// line or the parser and live until the next line is parsed.
struct Line {
    Text type;
    Text cwd;
    Text timestamp;
    std::optional<std::uint64_t> total_duration;  // "totalDuration"
    bool has_message = false;                     // the key "message", whatever its value
    Text message_id;
    Text model;
    std::optional<Usage> usage;              // when "message"."usage" is an object
    std::vector<AdvisorIteration> advisors;  // its "iterations" of the advisor, in order
    Text content_text;                       // "content" when it is a string
    Text first_text_part;                    // "text" of the first part of type "text"
    std::vector<ToolUse> tool_uses;

    void clear() {
        type = cwd = timestamp = message_id = model = content_text = first_text_part = {};
        has_message = false;
        total_duration.reset();
        usage.reset();
        advisors.clear();
        tool_uses.clear();
    }
};

using json::each_element;
using json::each_member;
using json::read_count;
using json::read_text;
namespace uk = format::usage_key;

// One member of a usage object (or of one of its iterations); true for any other key.
bool read_usage_member(std::string_view key, od::value value, Usage& u) {
    if (key == uk::input_tokens) return read_count(value, u.input);
    if (key == uk::output_tokens) return read_count(value, u.output);
    if (key == uk::cache_read_input_tokens) return read_count(value, u.cache_read);
    if (key == uk::cache_creation_input_tokens) return read_count(value, u.cache_creation);
    if (key == uk::cache_creation) {
        u.ephemeral_5m.reset();
        u.ephemeral_1h.reset();
        return each_member(value, [&](std::string_view k, od::value n) {
            if (k == uk::ephemeral_5m_input_tokens) return read_count(n, u.ephemeral_5m);
            if (k == uk::ephemeral_1h_input_tokens) return read_count(n, u.ephemeral_1h);
            return true;
        });
    }
    if (key == uk::output_tokens_details) {
        u.thinking.reset();
        return each_member(value, [&](std::string_view k, od::value n) {
            if (k == uk::thinking_tokens) return read_count(n, u.thinking);
            return true;
        });
    }
    return true;
}

// The usage object and the advisor's iterations in it (at most json::kMaxParts of them).
bool read_usage(od::value v, Usage& u, std::vector<AdvisorIteration>& advisors) {
    return each_member(v, [&](std::string_view key, od::value value) {
        if (key != uk::iterations) return read_usage_member(key, value, u);
        advisors.clear();
        bool cut = false;
        return json::each_element_upto(value, json::kMaxParts, cut, [&](od::value entry) {
            Text type;
            AdvisorIteration it;
            const bool ok = each_member(entry, [&](std::string_view k, od::value n) {
                if (k == uk::iteration_type) return read_text(n, type);
                if (k == uk::iteration_model) return read_text(n, it.model);
                return read_usage_member(k, n, it.usage);
            });
            if (ok && type == uk::advisor_iteration) advisors.push_back(it);
            return ok;
        });
    });
}

// The text of "input": a string as it stands, anything else as its raw JSON.
bool read_input(od::value v, ToolUse& use) {
    od::json_type t;
    if (v.type().get(t) != SUCCESS) return false;
    std::string_view text;
    switch (t) {
        case od::json_type::string:
            if (v.get_string().get(text) != SUCCESS) return false;
            use.input_kind = ToolUse::Input::string;
            use.input = text;
            return true;
        case od::json_type::object: {
            od::object obj;
            if (v.get_object().get(obj) != SUCCESS || obj.raw_json().get(text) != SUCCESS)
                return false;
            break;
        }
        case od::json_type::array: {
            od::array arr;
            if (v.get_array().get(arr) != SUCCESS || arr.raw_json().get(text) != SUCCESS)
                return false;
            break;
        }
        default:
            text = v.raw_json_token();
            break;
    }
    use.input_kind = ToolUse::Input::json;
    use.input = util::trim(text);
    return true;
}

bool read_content_part(od::value v, Line& line) {
    Text type, text, name, id;
    ToolUse use;
    bool ok = each_member(v, [&](std::string_view key, od::value value) {
        if (key == format::part_key::type) return read_text(value, type);
        if (key == format::part_key::text) return read_text(value, text);
        if (key == format::part_key::name) return read_text(value, name);
        if (key == format::part_key::id) return read_text(value, id);
        if (key == format::part_key::input) return read_input(value, use);
        return true;
    });
    if (!ok) return false;
    if (type == format::part_type::text && text && !line.first_text_part)
        line.first_text_part = text;
    // A line of millions of calls (no agent writes one) is counted for its first ones.
    if (type == format::part_type::tool_use && line.tool_uses.size() < json::kMaxParts) {
        use.name = name.value_or(std::string_view{});
        use.id = id;
        line.tool_uses.push_back(use);
    }
    return true;
}

bool read_message(od::value v, Line& line) {
    namespace mk = format::message_key;
    return each_member(v, [&](std::string_view key, od::value value) {
        if (key == mk::id) return read_text(value, line.message_id);
        if (key == mk::model) return read_text(value, line.model);
        if (key == mk::usage) {
            od::json_type t;
            if (value.type().get(t) != SUCCESS) return false;
            line.usage.reset();
            line.advisors.clear();
            if (t != od::json_type::object) return true;
            line.usage.emplace();
            return read_usage(value, *line.usage, line.advisors);
        }
        if (key == mk::content) {
            line.content_text.reset();
            line.first_text_part.reset();
            line.tool_uses.clear();
            od::json_type t;
            if (value.type().get(t) != SUCCESS) return false;
            if (t == od::json_type::string) return read_text(value, line.content_text);
            return each_element(value,
                                [&](od::value part) { return read_content_part(part, line); });
        }
        return true;
    });
}

// False when the line is not one complete JSON value. A value that is not an object is
// valid and carries nothing.
bool parse_line(json::LineParser& parser, std::string_view text, std::size_t capacity_after,
                Line& line) {
    return parser.parse(text, capacity_after, [&](od::document& doc) {
        line.clear();
        od::json_type t;
        if (doc.type().get(t) != SUCCESS) return false;
        if (t != od::json_type::object) {
            // Consume the scalar or array so that trailing bytes are noticed.
            std::string_view raw;
            if (t == od::json_type::array) {
                od::array arr;
                return doc.get_array().get(arr) == SUCCESS && arr.raw_json().get(raw) == SUCCESS;
            }
            return doc.raw_json_token().get(raw) == SUCCESS;
        }
        od::object obj;
        if (doc.get_object().get(obj) != SUCCESS) return false;
        return each_member(obj, [&](std::string_view key, od::value value) {
            namespace k = format::key;
            if (key == k::type) return read_text(value, line.type);
            if (key == k::cwd) return read_text(value, line.cwd);
            if (key == k::timestamp) return read_text(value, line.timestamp);
            if (key == k::total_duration) return read_count(value, line.total_duration);
            if (key == k::message) {
                line.has_message = true;
                return read_message(value, line);
            }
            return true;
        });
    });
}

std::int64_t timestamp_of(const Line& line) {
    if (!line.timestamp) return 0;
    return util::parse_iso8601_ms(*line.timestamp).value_or(0);
}

std::size_t known_count(const ObservedUsage& o) {
    return static_cast<std::size_t>(o.input.has_value()) + o.output.has_value() +
           o.cache_read.has_value() + o.cache_creation.has_value() + o.reasoning.has_value();
}

void price(CallRecord& call) {
    call.cost_usd = call.usage.total != 0 ? usage::pricing::cost_usd(call.model, call.usage) : 0.0;
}

// The usage used for cost and totals, and the usage exactly as reported.
void fill_usage(const std::optional<Usage>& reported, CallRecord& call) {
    if (!reported) return;
    const Usage& u = *reported;
    types::UsageSummary& s = call.usage;
    s.input_tokens = u.input.value_or(0);
    s.output_tokens = u.output.value_or(0);
    s.cache_read_input_tokens = u.cache_read.value_or(0);
    const std::uint64_t e5 = u.ephemeral_5m.value_or(0);
    const std::uint64_t e1 = u.ephemeral_1h.value_or(0);
    s.cache_creation_input_tokens = std::max(u.cache_creation.value_or(0), add_sat(e5, e1));
    s.cache_creation_1h_input_tokens = std::min(e1, s.cache_creation_input_tokens);
    s.reasoning_output_tokens = 0;
    s.total = add_sat(add_sat(s.input_tokens, s.output_tokens),
                      add_sat(s.cache_read_input_tokens, s.cache_creation_input_tokens));

    ObservedUsage& o = call.observed;
    o.input = u.input;
    o.output = u.output;
    o.cache_read = u.cache_read;
    if (u.cache_creation) {
        o.cache_creation = u.cache_creation;
    } else if (u.ephemeral_5m && u.ephemeral_1h) {
        o.cache_creation = add_sat(*u.ephemeral_5m, *u.ephemeral_1h);
    }
    // The one-hour part is only meaningful beside a reported cache creation it fits in.
    if (u.ephemeral_1h && (u.cache_creation || u.ephemeral_5m) && o.cache_creation &&
        *u.ephemeral_1h <= *o.cache_creation) {
        o.cache_creation_1h = u.ephemeral_1h;
    }
    o.reasoning = u.thinking;
    for (const auto& part : {o.input, o.output, o.cache_read, o.cache_creation}) {
        if (part) o.total = add_sat(o.total.value_or(0), *part);
    }
}

bool is_delegation_tool(std::string_view name) {
    return name == "Task" || name == "Agent" || name == "task_spawn";
}

// What the reader keeps (turns, calls, the identities of replies and tool uses) is charged
// to `account`, the session budget, as a read's messages are: a file of short records is as
// many turns or calls as it has records. Once the budget is cut the reader keeps nothing
// more, and the read's cut watch says so.
class TurnReader {
  public:
    TurnReader(std::string_view path_text, engine::SessionBudget::Read& account)
        : source_path_(std::make_shared<const std::string>(path_text)),
          session_id_(session_id_of(path_text)),
          account_(account) {}

    bool cut() const { return account_.cut(); }

    // Handles one parsed line, numbered from 1.
    void line(const Line& rec, std::uint64_t number) {
        if (rec.cwd) cwd_.assign(*rec.cwd);
        if (!rec.type) return;
        if (*rec.type == "user") {
            user(rec);
        } else if (*rec.type == "assistant") {
            assistant(rec, number);
        } else if (*rec.type == "cost-state") {
            // A later record replaces an earlier one; a malformed value changes nothing.
            if (rec.total_duration) duration_ = rec.total_duration;
        }
    }

    TurnsWithDuration finish() && {
        if (open_) finished_.push_back(std::move(*open_));
        open_.reset();
        estimate_cache_writes();
        return {std::move(finished_), duration_};
    }

  private:
    static std::string session_id_of(std::string_view path) {
        auto name = util::last_name(path);
        if (!name || !util::is_valid_utf8(*name)) return {};
        std::string_view id = *name;
        constexpr std::string_view kExt = ".jsonl";
        while (id.ends_with(kExt)) id.remove_suffix(kExt.size());
        return std::string(id);
    }

    bool keeps(std::uint64_t bytes) { return account_.charge(bytes); }

    void open_turn(std::string prompt, std::int64_t timestamp) {
        open_.emplace();
        open_->prompt = std::move(prompt);
        open_->cwd = cwd_;
        open_->session_id = session_id_;
        open_->timestamp_ms = timestamp;
    }

    void user(const Line& rec) {
        const std::int64_t ts = timestamp_of(rec);
        Text prompt = rec.content_text ? rec.content_text : rec.first_text_part;
        if (!keeps(sizeof(Turn) + prompt.value_or(std::string_view{}).size() + cwd_.size() +
                   session_id_.size())) {
            return;
        }
        if (open_) finished_.push_back(std::move(*open_));
        open_turn(std::string(prompt.value_or(std::string_view{})), ts);
    }

    void assistant(const Line& rec, std::uint64_t number) {
        const std::int64_t ts = timestamp_of(rec);
        if (!rec.has_message) return;

        // The call twice (the statistics price it and keep its identity once more to count
        // each call once across files), its identity in the table of replies and its tool
        // uses' identities.
        std::uint64_t bytes =
            2 * (sizeof(CallRecord) + rec.model.value_or(std::string_view{}).size()) +
            3 * (64 + rec.message_id.value_or(std::string_view{}).size());
        for (const ToolUse& use : rec.tool_uses) {
            bytes += 96 + use.name.size() + use.id.value_or(std::string_view{}).size();
        }
        for (const AdvisorIteration& it : rec.advisors) {
            bytes += 2 * (sizeof(CallRecord) + it.model.value_or(std::string_view{}).size()) +
                     3 * (80 + rec.message_id.value_or(std::string_view{}).size());
        }
        if (!open_) bytes += sizeof(Turn) + cwd_.size() + session_id_.size();
        if (!keeps(bytes)) return;

        CallRecord call;
        call.model.assign(rec.model.value_or(std::string_view{}));
        if (rec.message_id && !rec.message_id->empty()) call.id.emplace(*rec.message_id);
        fill_usage(rec.usage, call);
        collect_tools(rec, call);
        call.count = 1;
        call.source_line = usage::types::SourceLine{source_path_, number};
        price(call);
        call.price_source = usage::types::PriceSource::reader;

        if (!open_) open_turn({}, ts);
        const std::optional<std::string> reply_id = call.id;
        place(std::move(call));
        advisor_calls(rec, reply_id, number);
    }

    // Each advisor iteration of the reply is a call of its own model, priced at that model,
    // right after the reply's. Its identity is the reply's with its place among them, so
    // that the lines that repeat the reply's usage count it once, as they count the reply.
    void advisor_calls(const Line& rec, const std::optional<std::string>& reply_id,
                       std::uint64_t number) {
        std::size_t k = 0;
        for (const AdvisorIteration& it : rec.advisors) {
            CallRecord call;
            call.model.assign(it.model.value_or(rec.model.value_or(std::string_view{})));
            if (reply_id) call.id.emplace(*reply_id + "#advisor-" + std::to_string(k));
            ++k;
            fill_usage(it.usage, call);
            call.count = 1;
            call.source_line = usage::types::SourceLine{source_path_, number};
            price(call);
            call.price_source = usage::types::PriceSource::reader;
            place(std::move(call));
        }
    }

    void collect_tools(const Line& rec, CallRecord& call) {
        for (const ToolUse& use : rec.tool_uses) {
            if (use.name.empty()) continue;
            if (use.id && !use.id->empty()) {
                if (seen_tools_.contains(*use.id)) continue;
                seen_tools_.emplace(*use.id);
            }
            if ((use.name == "Bash" || use.name == "BashTool") &&
                use.input_kind != ToolUse::Input::none) {
                std::optional<std::string> command;
                if (use.input_kind == ToolUse::Input::string) {
                    command = usage::shell::extract_first_command(use.input);
                } else {
                    command = usage::shell::extract_first_command(compact(use.input));
                }
                if (command) call.shell_commands.push_back(std::move(*command));
            }
            if (is_delegation_tool(use.name)) call.delegation = true;
            if (auto server = usage::shell::extract_mcp_server(use.name)) {
                call.mcp_servers.push_back(std::move(*server));
            }
            call.tools.emplace_back(use.name);
            if (use.name == "ExitPlanMode") call.plan = true;
        }
    }

    // The JSON text without insignificant white space.
    std::string compact(std::string_view json) {
        std::string out(json.size(), '\0');
        std::size_t length = 0;
        if (simdjson::minify(json.data(), json.size(), out.data(), length) != SUCCESS) {
            return std::string(json);
        }
        out.resize(length);
        return out;
    }

    void place(CallRecord call) {
        Turn& open = *open_;
        if (!call.id) {
            open.calls.push_back(std::move(call));
            return;
        }
        auto known = positions_.find(*call.id);
        if (known == positions_.end()) {
            positions_.emplace(*call.id, Position{finished_.size(), open.calls.size()});
            open.calls.push_back(std::move(call));
            return;
        }
        const Position at = known->second;
        Turn& turn = at.turn == finished_.size() ? open : finished_[at.turn];
        if (at.call >= turn.calls.size()) {
            open.calls.push_back(std::move(call));
            return;
        }
        merge(turn.calls[at.call], std::move(call));
    }

    // Folds a later line of the same reply into the call. Each line repeats the usage as
    // the reply grew, so the fullest one stands for the call; the content parts differ
    // from line to line and add up.
    static void merge(CallRecord& into, CallRecord&& next) {
        if (next.usage.total >= into.usage.total) {
            into.usage = next.usage;
            into.cost_usd = next.cost_usd;
        }
        const std::size_t k_next = known_count(next.observed);
        const std::size_t k_into = known_count(into.observed);
        bool take_observed = false;
        if (k_next > k_into) {
            take_observed = true;
        } else if (k_next == k_into) {
            const bool smaller =
                into.observed.total &&
                (!next.observed.total || *next.observed.total < *into.observed.total);
            take_observed = !smaller;
        }
        if (take_observed) into.observed = next.observed;
        if (!next.model.empty() && next.model != "<synthetic>") into.model = std::move(next.model);
        append(into.tools, std::move(next.tools));
        append(into.shell_commands, std::move(next.shell_commands));
        append(into.mcp_servers, std::move(next.mcp_servers));
        into.plan = into.plan || next.plan;
        into.delegation = into.delegation || next.delegation;
    }

    static void append(std::vector<std::string>& into, std::vector<std::string>&& more) {
        into.insert(into.end(), std::make_move_iterator(more.begin()),
                    std::make_move_iterator(more.end()));
    }

    // Some histories report cache reads but never a cache write. Then every read above the
    // largest read so far must have been written first: that growth is taken as the write.
    void estimate_cache_writes() {
        bool any_write = false;
        bool any_read = false;
        for (const Turn& turn : finished_) {
            for (const CallRecord& call : turn.calls) {
                any_write = any_write || call.usage.cache_creation_input_tokens > 0;
                any_read = any_read || call.usage.cache_read_input_tokens > 0;
            }
        }
        if (any_write || !any_read) return;
        std::uint64_t most = 0;
        for (Turn& turn : finished_) {
            for (CallRecord& call : turn.calls) {
                types::UsageSummary& u = call.usage;
                const std::uint64_t read = u.cache_read_input_tokens;
                if (read <= most) continue;
                u.cache_creation_input_tokens = read - most;
                u.cache_read_input_tokens = most;
                u.total = add_sat(add_sat(u.input_tokens, u.output_tokens),
                                  add_sat(u.reasoning_output_tokens, read));
                price(call);
                most = read;
            }
        }
    }

    struct Position {
        std::size_t turn;  // equal to the number of finished turns: the open turn
        std::size_t call;
    };

    std::shared_ptr<const std::string> source_path_;
    std::string session_id_;
    std::vector<Turn> finished_;
    std::optional<Turn> open_;
    std::string cwd_;
    std::optional<std::uint64_t> duration_;
    std::unordered_map<std::string, Position, StringHash, std::equal_to<>> positions_;
    std::unordered_set<std::string, StringHash, std::equal_to<>> seen_tools_;
    engine::SessionBudget::Read& account_;
};

Result<TurnsWithDuration> read_fd(int fd, std::string_view path_text) {
    struct stat st {};
    const std::uint64_t size_hint =
        ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    util::LineReader lines(fd, size_hint);
    lines.scan_window();
    json::LineParser parser;
    Line rec;
    const engine::SessionBudget::Scope budget(0);
    TurnReader reader(path_text, *budget);
    while (!reader.cut()) {
        auto raw = lines.next();
        if (!raw) break;
        std::string_view text = *raw;
        if (text.ends_with('\r')) text.remove_suffix(1);
        if (util::is_blank(text)) continue;
        const std::size_t after = lines.capacity_after(*raw) + (raw->size() - text.size());
        if (!parse_line(parser, text, after, rec)) continue;
        reader.line(rec, lines.line_number());
    }
    if (lines.failed()) {
        const int err = errno;
        return std::unexpected(std::string(kReadFailed) + util::os_error_text(err));
    }
    return std::move(reader).finish();
}

}  // namespace

Result<TurnsWithDuration> read_turns_with_duration(const std::filesystem::path& path) {
    util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(std::string(kOpenFailed) + util::os_error_text(errno));
    return read_fd(fd.get(), path.native());
}

Result<std::vector<usage::types::Turn>> read_turns(std::string_view path) {
    auto approved = history::validate_history_path("claude", path);
    if (!approved) return std::unexpected(std::move(approved.error()));
    auto fd = history::open_approved(*approved);
    if (!fd) {
        // The opener words its failures for the sandbox; here they are a failed open.
        std::string_view text = fd.error();
        constexpr std::string_view kPrefix = "Cannot read session: ";
        if (text.starts_with(kPrefix)) text.remove_prefix(kPrefix.size());
        return std::unexpected(std::string(kOpenFailed) + std::string(text));
    }
    auto read = read_fd(fd->get(), path);
    if (!read) return std::unexpected(std::move(read.error()));
    return std::move(read->first);
}

}  // namespace agents::claude
