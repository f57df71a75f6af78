#include "tools/risk.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <optional>

#include "tools/mcp.hpp"
#include "types/json_fields.hpp"
#include "util/io.hpp"
#include "util/regex.hpp"
#include "util/small_file.hpp"
#include "util/text.hpp"

namespace tools::risk {

namespace {

using util::regex::Regex;

constexpr std::array<Rule, 17> table{{
    {"destructive-recursive-delete",
     R"(rm\s+-[a-zA-Z]*[rR][a-zA-Z]*\s+(/($|[^a-zA-Z0-9_.\-])|~|\$HOME|\$\{HOME\}))",
     RiskLevel::critical},
    {"remote-code-execution", R"((curl|wget)[^\n|]*\|\s*(sudo\s+)?(ba|z|k)?sh)",
     RiskLevel::critical},
    {"obfuscated-exec", R"(base64\s+(-d|-D|--decode)[^\n|]*\|\s*(ba|z)?sh)", RiskLevel::critical},
    {"disk-overwrite", R"((mkfs[\s.]|dd\s+if=[^\n]*of=/dev/))", RiskLevel::critical},
    {"credential-access",
     R"((\.ssh/id_[a-z]|\.aws/credentials|security\s+find-generic-password|\.config/gh/hosts\.yml))",
     RiskLevel::critical},
    {"privilege-escalation", R"((^|[\s;&|(`])sudo\s)", RiskLevel::high},
    {"dynamic-exec", R"(((^|[\s;&|(`])eval\s|os\.system\(|shell\s*=\s*True|new\s+Function\())",
     RiskLevel::high},
    {"shell-exec",
     R"((shell\s*:\s*true|((^|[^\w.])exec|execSync)\s*\(\s*[\x60\x22'][^\n\x60\x22']*(\$\{|[\x22']\s*\+|\x60\s*\+)))",
     RiskLevel::high},
    {"permission-widening", R"(chmod\s+(-[a-zA-Z]+\s+)*(777|a\+rwx))", RiskLevel::high},
    {"data-exfiltration",
     R"(curl[^\n]*(--upload-file|-d\s*@|--data-binary\s*@|-F\s+[\x22']?[a-zA-Z_]+=@))",
     RiskLevel::high},
    {"recursive-delete", R"(rm\s+-[a-zA-Z]*[rR])", RiskLevel::medium},
    {"force-push", R"(git\s+push[^\n]*(--force|\s-f($|\s)))", RiskLevel::medium},
    {"package-install",
     R"((npm\s+(i|install)[^\n]*\s-g|pnpm\s+add\s+-g|pip3?\s+install|brew\s+install|cargo\s+install|go\s+install))",
     RiskLevel::medium},
    {"process-kill", R"((pkill|killall|kill\s+-9))", RiskLevel::medium},
    {"writes-home", R"(>>?\s*(~|\$HOME|\$\{HOME\})/)", RiskLevel::medium},
    {"network-access", R"((^|[\s;&|(`])(curl|wget|nc|ncat)\s)", RiskLevel::low},
    {"subprocess-spawn", R"((^|[^\w])(spawnSync|spawn|execFileSync|execFile|fork)\s*\()",
     RiskLevel::low},
}};

// Characters, not bytes, for the bracket classes; ASCII \s and \w as the rules mean them.
constexpr util::regex::Flags flags{.utf = true, .ucp = false};

struct Compiled {
    std::vector<std::pair<const Rule*, Regex>> rules;
    std::optional<Regex> prefilter;
    // The prefilter over a whole file at once: "^" and "$" at every line break (a CR before
    // a LF included), so every line it matches alone it matches within the file too. A
    // file it finds nothing in has no finding; only lines holding a match are looked at.
    std::optional<Regex> whole;
};

const Compiled& compiled() {
    static const Compiled c = [] {
        Compiled out;
        std::string combined;
        for (const Rule& r : table) {
            if (auto re = Regex::compile(r.regex, flags))
                out.rules.emplace_back(&r, std::move(*re));
            if (!combined.empty()) combined += '|';
            combined += "(?:";
            combined += r.regex;
            combined += ')';
        }
        // The rules' groups together outnumber what a match may capture: the combined
        // patterns capture nothing, they only tell where some rule may match. Both must
        // compile; one that silently did not would only make every scan slow.
        out.prefilter.emplace(Regex::must("(?n)" + combined, flags));
        out.whole.emplace(Regex::must("(*ANYCRLF)(?m)(?n)" + combined, flags));
        return out;
    }();
    return c;
}

int lowering(RiskContext c) {
    switch (c) {
        case RiskContext::executable:
            return 0;
        case RiskContext::comment:
        case RiskContext::code_block:
            return 1;
        case RiskContext::prose:
        case RiskContext::ancillary:
            return 2;
    }
    return 0;
}

bool ends_with_any(std::string_view p, std::initializer_list<std::string_view> suffixes) {
    for (auto s : suffixes)
        if (p.ends_with(s)) return true;
    return false;
}

bool is_ancillary(std::string_view p) {
    for (std::string_view d : {"test/", "tests/", "__tests__/", "spec/", "examples/", "example/",
                               "fixtures/", "node_modules/", "vendor/"}) {
        if (p.starts_with(d)) return true;
        for (std::size_t at = p.find(d); at != std::string_view::npos; at = p.find(d, at + 1))
            if (at > 0 && p[at - 1] == '/') return true;
    }
    const std::size_t slash = p.rfind('/');
    const std::string_view file = slash == std::string_view::npos ? p : p.substr(slash + 1);
    return file.find(".test.") != std::string_view::npos ||
           file.find(".spec.") != std::string_view::npos;
}

bool comment_like(std::string_view t) {
    return (t.starts_with('#') && !t.starts_with("#!")) || t.starts_with("//") ||
           t.starts_with("<!--") || t.starts_with("* ");
}

// The line as the Tools screen may quote it: a risky line is often the one that hands a
// credential over ("curl -H 'Authorization: …'", "git push https://TOKEN@…"), so it is
// masked as the MCP definitions are before it is cut.
std::string excerpt_of(std::string_view line) {
    const std::string masked = mcp::mask_line(util::trim(line));
    const std::string_view t = masked;
    if (util::char_count(t) <= 200) return std::string(t);
    std::string out(util::take_chars(t, 200));
    out += "\u2026";
    return out;
}

}  // namespace

std::string_view name_of(RiskLevel v) {
    constexpr std::string_view names[] = {"none", "low", "medium", "high", "critical"};
    return names[static_cast<int>(v)];
}

std::string_view name_of(RiskContext v) {
    constexpr std::string_view names[] = {"executable", "comment", "codeBlock", "prose",
                                          "ancillary"};
    return names[static_cast<int>(v)];
}

const std::vector<Rule>& rules() {
    static const std::vector<Rule> list(table.begin(), table.end());
    return list;
}

void write_json(util::json::Writer& w, const RiskFinding& f) {
    using namespace types::fields;
    w.begin_object();
    member(w, "rule", f.rule);
    member(w, "baseLevel", name_of(f.base_level));
    member(w, "level", name_of(f.level));
    member(w, "context", name_of(f.context));
    member(w, "file", f.file);
    member(w, "line", f.line);
    member(w, "excerpt", f.excerpt);
    w.end_object();
}

RiskLevel highest(const std::vector<RiskFinding>& findings) {
    RiskLevel top = RiskLevel::none;
    for (const RiskFinding& f : findings) top = std::max(top, f.level);
    return top;
}

namespace {

std::vector<RiskFinding> scan(std::string_view rel, std::string_view content, bool prefiltered) {
    std::vector<RiskFinding> out;
    if (content.find('\0') != std::string_view::npos || !util::is_valid_utf8(content)) return out;
    const Compiled& c = compiled();
    const std::string p = util::to_lower(rel);
    const bool ancillary = is_ancillary(p);
    const bool executable = content.starts_with("#!") ||
                            ends_with_any(p, {".sh", ".bash", ".zsh", ".fish", ".ps1", ".py", ".rb",
                                              ".pl", ".js", ".mjs", ".cjs", ".ts"}) ||
                            p.starts_with("scripts/") || p.starts_with("bin/") ||
                            p.starts_with("hooks/");
    const bool markdown = p.ends_with(".md");

    // Where the next match of the whole-file prefilter starts; npos: none up to the end. A
    // search that gives up leaves every later line to the line-by-line rules.
    constexpr std::size_t none = std::string_view::npos;
    const bool prefilters = prefiltered;
    bool whole = prefiltered && c.whole.has_value();
    const auto next_hit = [&](std::size_t from) -> std::size_t {
        auto found = c.whole->find_valid(content, from);
        if (!found) {
            whole = false;
            return from;
        }
        return found->value_or(none);
    };
    std::size_t hit = whole ? next_hit(0) : 0;
    // Without fences to follow, a file with no match at all is done.
    if (whole && hit == none && !markdown) return out;

    bool fenced = false;
    std::uint64_t number = 0;
    std::size_t pos = 0;
    while (pos < content.size()) {
        const std::size_t start = pos;
        std::size_t end = content.find('\n', pos);
        const std::size_t next = end == std::string_view::npos ? content.size() : end + 1;
        if (end == std::string_view::npos) end = content.size();
        std::string_view line = content.substr(pos, end - pos);
        pos = next;
        if (end < content.size() && line.ends_with('\r')) line.remove_suffix(1);
        ++number;

        const std::string_view t = util::trim_start(line);
        if (markdown && t.size() > 2 && (t.starts_with("```") || t.starts_with("~~~"))) {
            fenced = !fenced;
            continue;
        }
        if (whole && hit < start) hit = next_hit(start);  // passed on a fence line
        if (whole) {
            // No match starts on this line (nor at its line break): the line alone has none.
            if (hit >= next) {
                if (hit == none && !markdown) break;
                continue;
            }
            hit = next_hit(next);
        }
        // A line the prefilter gives up on still goes through the rules.
        if (prefilters && c.prefilter) {
            auto found = c.prefilter->find_valid(line);
            if (found && !*found) continue;
        }

        RiskContext context;
        if (ancillary) {
            context = RiskContext::ancillary;
        } else {
            context = executable            ? RiskContext::executable
                      : markdown && !fenced ? RiskContext::prose
                                            : RiskContext::code_block;
            if (comment_like(t))
                context = markdown && !fenced ? RiskContext::prose : RiskContext::comment;
        }
        // Masked once for the line, whatever number of rules it matches.
        std::optional<std::string> excerpt;
        for (const auto& [rule, re] : c.rules) {
            if (!re.is_match(line)) continue;
            const int level = std::max(0, static_cast<int>(rule->level) - lowering(context));
            if (level == 0) continue;
            out.push_back(RiskFinding{
                .rule = std::string(rule->id),
                .base_level = rule->level,
                .level = static_cast<RiskLevel>(level),
                .context = context,
                .file = std::string(rel),
                .line = number,
                .excerpt = excerpt ? *excerpt : *(excerpt = excerpt_of(line)),
            });
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const RiskFinding& a, const RiskFinding& b) {
        if (a.file != b.file) return a.file < b.file;
        if (a.line != b.line) return a.line < b.line;
        return a.level > b.level;
    });
    out.erase(std::unique(out.begin(), out.end(),
                          [](const RiskFinding& a, const RiskFinding& b) {
                              return a.file == b.file && a.line == b.line;
                          }),
              out.end());
    return out;
}

}  // namespace

std::vector<RiskFinding> scan_text(std::string_view rel, std::string_view content) {
    return scan(rel, content, true);
}

std::vector<RiskFinding> scan_text_by_lines(std::string_view rel, std::string_view content) {
    return scan(rel, content, false);
}

namespace {

// Reads and scans what `fd` holds; the checks are made on the descriptor, so on what was
// actually opened.
FileScan scan_fd(std::string_view rel, const util::UniqueFd& fd) {
    const auto skipped = [] {
        FileScan s;
        s.skipped = true;
        return s;
    };
    if (!fd) return skipped();
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > file_limit)
        return skipped();
    // A file that grew while it was read is read on to the limit, never past it.
    auto read = util::read_bounded(fd.get(), file_limit, static_cast<std::size_t>(st.st_size));
    if (!read || read->size() > file_limit) return skipped();
    const std::string bytes = std::move(*read);
    FileScan done;
    done.findings = scan_text(rel, bytes);
    return done;
}

// Never through a link at the last step and never blocking: a skill may hold a FIFO or a
// device.
constexpr int open_flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

}  // namespace

FileScan scan_file(std::string_view rel, const std::filesystem::path& path) {
    return scan_fd(rel, util::open_fd(path.c_str(), open_flags));
}

FileScan scan_at(std::string_view rel, int dir, const char* name) {
    return scan_fd(rel, util::UniqueFd(::openat(dir, name, open_flags | O_CLOEXEC)));
}

}  // namespace tools::risk
