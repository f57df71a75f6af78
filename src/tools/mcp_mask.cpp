// The masks shown in place of the secrets an MCP definition carries, and the digest that
// stands in for a definition's fingerprint. One rule serves the scan's arguments, commands
// and URLs and the change preview's command lines, so that no answer shows what another
// hides.

#include <array>
#include <cstdint>
#include <cstring>
#include <random>

#include "tools/mcp.hpp"
#include "util/hex.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"

namespace tools::mcp {

namespace {

bool mask_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool mask_token_char(char c) {
    return mask_alnum(c) || c == '_' || c == '-';
}

// What follows an auth scheme: base64, JWT and URL-safe credentials.
bool mask_credential_char(char c) {
    return mask_token_char(c) || c == '.' || c == '~' || c == '+' || c == '/' || c == '=';
}

// The last word of a name: what follows its last separator or lower-to-upper case change,
// upper-cased ("ANTHROPIC_KEY", "dbPass", "--pat" end in KEY, PASS, PAT; "--compat" in COMPAT).
std::string mask_last_word(std::string_view name) {
    std::size_t start = name.size();
    while (start > 0 && mask_alnum(name[start - 1])) {
        const char c = name[start - 1];
        --start;
        if (c >= 'A' && c <= 'Z' && start > 0 && name[start - 1] >= 'a' && name[start - 1] <= 'z')
            break;
    }
    std::string word;
    for (char c : name.substr(start)) word += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    return word;
}

// A name that holds a secret: the agents' own test of variable names, and the short words
// that command lines and query strings end their names of keys, passwords, personal tokens
// and signatures with (ANTHROPIC_KEY, --key, DB_PASS, --pat, ?key=, ?sig=). Only a whole last
// word counts, so flags such as --compat or --bypass keep their values.
bool secret_word(std::string_view name) {
    if (looks_secret(name)) return true;
    const std::string last = mask_last_word(name);
    for (std::string_view word : {"KEY", "PASS", "PASSPHRASE", "PWD", "PAT", "SIG", "SIGNATURE"})
        if (last == word) return true;
    return false;
}

// The prefixes by which the usual hosted services' tokens announce themselves.
constexpr std::string_view token_prefixes[] = {"ghp_",        "gho_",   "ghu_", "ghs_", "ghr_",
                                               "github_pat_", "glpat-", "sk-",  "xox"};

// A token needs more after its prefix than a word does: a package or folder named "sk-…"
// is short, or lower-case words.
bool token_body(std::string_view body) {
    if (body.size() < 16) return false;
    for (char c : body)
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) return true;
    return false;
}

bool ascii_starts_with_nocase(std::string_view text, std::string_view word) {
    if (text.size() < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (util::ascii_lower(text[i]) != word[i]) return false;
    return true;
}

// Every "Bearer <credential>" and every prefixed token in a text, wherever they stand.
std::string mask_tokens(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        if (i == 0 || !mask_token_char(s[i - 1])) {
            if (ascii_starts_with_nocase(s.substr(i), "bearer")) {
                std::size_t j = i + 6;
                while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) ++j;
                std::size_t k = j;
                while (k < s.size() && mask_credential_char(s[k])) ++k;
                if (j > i + 6 && k > j) {
                    out.append(s.substr(i, j - i));
                    out += mask;
                    i = k;
                    continue;
                }
            }
            bool masked = false;
            for (std::string_view p : token_prefixes) {
                if (!s.substr(i).starts_with(p)) continue;
                std::size_t k = i + p.size();
                while (k < s.size() && mask_token_char(s[k])) ++k;
                if (token_body(s.substr(i + p.size(), k - i - p.size()))) {
                    out += mask;
                    i = k;
                    masked = true;
                }
                break;
            }
            if (masked) continue;
        }
        out += s[i++];
    }
    return out;
}

// A URL's user part that is a credential itself, as git and HTTP clients accept one.
bool credential_user(std::string_view user) {
    for (std::string_view p : token_prefixes)
        if (user.starts_with(p)) return true;
    if (user.size() < 20) return false;
    bool letter = false;
    bool digit = false;
    for (char c : user) {
        letter = letter || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        digit = digit || (c >= '0' && c <= '9');
    }
    return letter && digit;
}

// "Name: value" or "--name:value": the colon's position, when what comes before it is a
// name and the colon is not a URL's.
std::optional<std::size_t> named_colon(std::string_view s) {
    const auto c = s.find(':');
    if (c == std::string_view::npos || c == 0 || s.substr(c).starts_with("://"))
        return std::nullopt;
    for (std::size_t i = 0; i < c; ++i)
        if (!mask_token_char(s[i])) return std::nullopt;
    return c;
}

std::size_t value_after_colon(std::string_view s, std::size_t colon) {
    std::size_t v = colon + 1;
    while (v < s.size() && s[v] == ' ') ++v;
    return v;
}

// One piece of a connection string: pairs nest ("--conn=Password=x"), so each name on the
// way is looked at, and a URL where one begins is masked as one. Every search goes forward
// from where the last one stopped: a piece of a million "=" costs one pass.
std::string mask_segment(std::string_view s) {
    std::string out;
    const auto scheme = s.find("://");
    auto colon = s.find(':');
    std::size_t pos = 0;
    while (true) {
        const auto eq = s.find('=', pos);
        if (scheme != std::string_view::npos && (eq == std::string_view::npos || scheme < eq)) {
            out += mask_url(s.substr(pos));
            return out;
        }
        if (colon != std::string_view::npos && colon < pos) colon = s.find(':', pos);
        if (colon != std::string_view::npos && (eq == std::string_view::npos || colon < eq)) {
            const std::string_view piece = s.substr(pos);
            if (const auto c = named_colon(piece); c && secret_word(piece.substr(0, *c))) {
                out.append(piece.substr(0, value_after_colon(piece, *c)));
                out += mask;
                return out;
            }
        }
        if (eq == std::string_view::npos) {
            out.append(s.substr(pos));
            return out;
        }
        const std::string_view name = s.substr(pos, eq - pos);
        out.append(name);
        out += '=';
        if (secret_word(name)) {
            out += mask;
            return out;
        }
        pos = eq + 1;
    }
}

// One word seen on its own: its ";"-separated pairs, then its tokens.
std::string mask_value(std::string_view v) {
    std::string out;
    std::size_t start = 0;
    while (true) {
        const auto semi = v.find(';', start);
        out += mask_segment(v.substr(
            start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
        if (semi == std::string_view::npos) break;
        out += ';';
        start = semi + 1;
    }
    return mask_tokens(out);
}

// A header given on the command line: its name stays, its value never shows.
std::string mask_header(std::string_view h) {
    if (const auto c = named_colon(h)) {
        std::string out(h.substr(0, value_after_colon(h, *c)));
        return out + std::string(mask);
    }
    if (const auto eq = h.find('='); eq != std::string_view::npos && eq > 0)
        return std::string(h.substr(0, eq + 1)) + std::string(mask);
    return std::string(mask);
}

bool env_name(std::string_view name) {
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
    for (char c : name)
        if (!mask_alnum(c) && c != '_') return false;
    return true;
}

// A variable handed to the program: its value is masked whatever its name, as the
// definition's own variables are.
std::string mask_variable(std::string_view pair) {
    const auto eq = pair.find('=');
    if (eq != std::string_view::npos && env_name(pair.substr(0, eq)))
        return std::string(pair.substr(0, eq + 1)) + std::string(mask);
    return mask_value(pair);
}

// "-p" names a port, a path or a package as often as a password.
bool plain_p_value(std::string_view v) {
    if (v.empty() || v.starts_with('/') || v.starts_with("./") || v.starts_with("../") ||
        v.starts_with("~/") || v.starts_with('@'))
        return true;
    bool digit = false;
    for (char c : v) {
        if (c >= '0' && c <= '9')
            digit = true;
        else if (c != '.' && c != ':' && c != '/' && c != '-')
            return false;
    }
    return digit;
}

std::string_view program_name(std::string_view word) {
    const auto slash = word.rfind('/');
    return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

bool header_flag(std::string_view f) {
    return f == "--header" || f == "-H" || f == "--headers";
}
bool env_flag(std::string_view f) {
    return f == "--env" || f == "-e";
}

std::vector<std::string> mask_words(const std::vector<std::string_view>& words) {
    enum class Next { word, secret, header, variable, p_value } next = Next::word;
    // NAME=value words that open the line, or follow `env`, set variables.
    bool assignments = true;
    bool after_env = false;
    const std::string_view program = words.empty() ? "" : program_name(words[0]);
    const bool p_is_package = program == "npx" || program == "pnpx" || program == "bunx";
    std::vector<std::string> out;
    out.reserve(words.size());
    for (std::string_view w : words) {
        const Next was = next;
        next = Next::word;
        if (was == Next::secret) {
            out.emplace_back(mask);
            continue;
        }
        if (was == Next::header) {
            out.push_back(mask_header(w));
            continue;
        }
        if (was == Next::variable) {
            out.push_back(mask_variable(w));
            continue;
        }
        if (was == Next::p_value && !w.starts_with('-')) {
            out.push_back(plain_p_value(w) ? std::string(w) : std::string(mask));
            continue;
        }
        if (assignments) {
            const auto eq = w.find('=');
            if (eq != std::string_view::npos && env_name(w.substr(0, eq))) {
                out.push_back(mask_variable(w));
                continue;
            }
            if (after_env && w.starts_with('-')) {
                out.emplace_back(w);
                continue;
            }
            assignments = false;
            after_env = false;
        }
        if (program_name(w) == "env") {
            out.emplace_back(w);
            assignments = after_env = true;
            continue;
        }
        if (w.starts_with('-')) {
            const auto eq = w.find('=');
            const std::string_view flag = w.substr(0, eq);
            const bool header = header_flag(flag);
            if (header || env_flag(flag)) {
                if (eq == std::string_view::npos) {
                    out.emplace_back(w);
                    next = header ? Next::header : Next::variable;
                } else {
                    const std::string_view value = w.substr(eq + 1);
                    out.push_back(std::string(w.substr(0, eq + 1)) +
                                  (header ? mask_header(value) : mask_variable(value)));
                }
                continue;
            }
            if (eq == std::string_view::npos && w == "-p") {
                out.emplace_back(w);
                if (!p_is_package) next = Next::p_value;
                continue;
            }
            if (eq == std::string_view::npos && w.find(':') == std::string_view::npos &&
                secret_word(w)) {
                out.emplace_back(w);
                next = Next::secret;
                continue;
            }
        } else if (w.size() == 6 && ascii_starts_with_nocase(w, "bearer")) {
            out.emplace_back(w);
            next = Next::secret;
            continue;
        }
        out.push_back(mask_value(w));
    }
    return out;
}

bool mask_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

std::string mask_url(std::string_view url) {
    std::string prefix;
    std::string_view rest = url;
    if (const auto at = url.find("://"); at != std::string_view::npos) {
        prefix = std::string(url.substr(0, at + 3));
        rest = url.substr(at + 3);
    }
    const auto cut = rest.find_first_of("/?#");
    std::string authority(rest.substr(0, cut));
    const std::string_view tail =
        cut == std::string_view::npos ? std::string_view{} : rest.substr(cut);
    if (const auto at = authority.rfind('@'); at != std::string::npos) {
        const std::string userinfo = authority.substr(0, at);
        const std::string host = authority.substr(at + 1);
        const std::string user = userinfo.substr(0, userinfo.find(':'));
        authority = (credential_user(user) ? std::string(mask) : user) + ":" + std::string(mask) +
                    "@" + host;
    }
    const auto q = tail.find('?');
    if (q == std::string_view::npos) return mask_tokens(prefix + authority + std::string(tail));
    const std::string_view path = tail.substr(0, q);
    const std::string_view query = tail.substr(q + 1);
    if (query.empty()) return mask_tokens(prefix + authority + std::string(path));
    std::string out = prefix + authority + std::string(path) + "?";
    std::size_t start = 0;
    bool first = true;
    while (true) {
        const auto amp = query.find('&', start);
        const std::string_view part = query.substr(
            start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        if (!first) out += '&';
        first = false;
        const auto eq = part.find('=');
        if (eq != std::string_view::npos && secret_word(part.substr(0, eq))) {
            out += part.substr(0, eq);
            out += '=';
            out += mask;
        } else {
            out += part;
        }
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return mask_tokens(out);
}

MaskedCommand mask_command(const std::optional<std::string>& command,
                           const std::vector<std::string>& args) {
    std::vector<std::string_view> words;
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    if (command) {
        const std::string_view c = *command;
        std::size_t i = 0;
        while (i < c.size()) {
            while (i < c.size() && mask_space(c[i])) ++i;
            if (i == c.size()) break;
            std::size_t j = i;
            while (j < c.size() && !mask_space(c[j])) ++j;
            spans.emplace_back(i, j);
            words.push_back(c.substr(i, j - i));
            i = j;
        }
    }
    const std::size_t command_words = words.size();
    for (const std::string& a : args) words.push_back(a);
    std::vector<std::string> shown = mask_words(words);
    MaskedCommand out;
    if (command) {
        std::string c;
        std::size_t at = 0;
        for (std::size_t i = 0; i < command_words; ++i) {
            c.append(*command, at, spans[i].first - at);
            c += shown[i];
            at = spans[i].second;
        }
        c.append(*command, at);
        out.command = std::move(c);
    }
    out.args.assign(std::make_move_iterator(shown.begin() + command_words),
                    std::make_move_iterator(shown.end()));
    return out;
}

namespace {

// The key lives as long as the process: fingerprints only ever meet within one scan, and
// without it the digest of a short password beside a visible command could be guessed.
struct FingerprintKey {
    util::Sha256 inner;
    util::Sha256 outer;

    FingerprintKey() {
        std::array<std::uint8_t, 64> block{};
        std::random_device random;
        for (std::size_t i = 0; i < 32; i += sizeof(unsigned)) {
            const unsigned v = random();
            std::memcpy(block.data() + i, &v, sizeof v);
        }
        std::array<std::uint8_t, 64> pad{};
        for (std::size_t i = 0; i < block.size(); ++i) pad[i] = block[i] ^ 0x36;
        inner.update(pad.data(), pad.size());
        for (std::size_t i = 0; i < block.size(); ++i) pad[i] = block[i] ^ 0x5c;
        outer.update(pad.data(), pad.size());
    }
};

}  // namespace

std::string fingerprint_digest(std::string_view raw) {
    static const FingerprintKey key;
    util::Sha256 inner = key.inner;
    inner.update(raw);
    const util::Sha256Digest first = inner.finish();
    util::Sha256 outer = key.outer;
    outer.update(first.data(), first.size());
    return util::hex_lower(outer.finish());
}

}  // namespace tools::mcp
