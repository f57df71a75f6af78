// The masks shown in place of the secrets an MCP definition carries, and the digest that
// stands in for a definition's fingerprint. One rule serves the scan's arguments, commands
// and URLs and the change preview's command lines, so that no answer shows what another
// hides: wherever a word stands (an argument, the command, a URL's user, path, query or
// fragment, a word of a shell snippet, a string of JSON or a loose object given as an
// argument, a header's value), it is a secret when its name says so (read by its words in
// any spelling, decoded where a query encodes it) or when it reads as a credential (a known
// prefix, or a long run of letters and digits that mixes them at random). Only the secret
// part of a word is masked.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <random>
#include <utility>
#include <vector>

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

bool mask_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool has_space(std::string_view s) {
    for (char c : s)
        if (mask_space(c)) return true;
    return false;
}

bool mask_upper(char c) {
    return c >= 'A' && c <= 'Z';
}
bool mask_lower(char c) {
    return c >= 'a' && c <= 'z';
}

// The words of a name, lower-cased: its runs of letters and digits, cut again where camel
// case starts a word ("dbPass", "APIKey", "X-Api-Key" give db pass, api key, x api key).
// Digits stay with their word ("2fa", "sha256").
std::vector<std::string> name_parts(std::string_view name) {
    std::vector<std::string> parts;
    std::size_t i = 0;
    while (i < name.size()) {
        if (!mask_alnum(name[i])) {
            ++i;
            continue;
        }
        std::string part;
        for (; i < name.size() && mask_alnum(name[i]); ++i) {
            const char c = name[i];
            const bool starts_word =
                !part.empty() && mask_upper(c) &&
                (mask_lower(name[i - 1]) || (name[i - 1] >= '0' && name[i - 1] <= '9') ||
                 (mask_upper(name[i - 1]) && i + 1 < name.size() && mask_lower(name[i + 1])));
            if (starts_word) parts.push_back(std::exchange(part, {}));
            part += static_cast<char>(mask_upper(c) ? c + 32 : c);
        }
        parts.push_back(std::move(part));
    }
    return parts;
}

bool word_in(std::string_view word, std::initializer_list<std::string_view> words) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

// Words that only say how a secret is written down: "SECRET_KEY_BASE", "token_value",
// "hmac-sha256" still name the secret before them.
bool encoding_word(std::string_view w) {
    return word_in(
               w, {"value", "val", "base", "b64", "base64", "hex", "raw", "str", "string", "plain",
                   "plaintext", "bytes", "literal", "sha1", "sha256", "sha384", "sha512", "md5"}) ||
           w.find_first_not_of("0123456789") == std::string_view::npos;
}

// Names of credentials that no ordinary word ends with: they count at the end of a longer
// word too ("accesstoken", "clientsecret", "sentrydsn", "dbpwd").
bool credential_ending(std::string_view w) {
    for (std::string_view e : {"token",     "secret",     "secrets",     "password",
                               "passwords", "passwd",     "passphrase",  "passcode",
                               "pincode",   "credential", "credentials", "creds",
                               "apikey",    "jwt",        "hmac",        "dsn",
                               "totp",      "hotp",       "otp",         "mfa",
                               "2fa",       "sessionid",  "sessid",      "cookie",
                               "cookies",   "bearer",     "connstr",     "connectionstring",
                               "privkey",   "pwd",        "signature",   "authorization"})
        if (w.ends_with(e)) return true;
    return false;
}

// Short names of credentials that are also the ends of ordinary words ("monkey", "bypass",
// "compat", "spin", "oauth"): whole words only, or after words that say whose or what kind
// of credential they are ("apikey", "dbpass", "basicauth", "sessionkey").
bool short_credential(std::string_view w) {
    return word_in(w, {"key", "pass", "pw", "pin", "sig", "sid", "pat", "auth", "salt", "conn",
                       "session", "cred", "tfa"});
}

bool credential_qualifier(std::string_view w) {
    return word_in(w,
                   {"api",     "access",  "refresh",  "secret", "private", "priv",       "client",
                    "auth",    "session", "signing",  "sign",   "master",  "admin",      "db",
                    "root",    "user",    "app",      "bot",    "enc",     "encryption", "license",
                    "webhook", "ssh",     "gpg",      "pgp",    "aes",     "shared",     "service",
                    "account", "deploy",  "personal", "basic",  "proxy",   "x"});
}

// Whether `w` is a run of qualifiers ("xapi" is x and api); `ends[i]` tells whether its
// first i letters are one.
bool qualifiers(std::string_view w) {
    constexpr std::size_t longest = 32;
    if (w.size() > longest) return false;
    std::array<bool, longest + 1> ends{};
    ends[0] = true;
    for (std::size_t i = 1; i <= w.size(); ++i)
        for (std::size_t j = 0; j < i && !ends[i]; ++j)
            ends[i] = ends[j] && credential_qualifier(w.substr(j, i - j));
    return ends[w.size()];
}

// One word, or words written together, that names a credential. A number after it
// ("token2", "key1") names another of the same.
bool credential_word(std::string_view w) {
    const auto digits = w.find_last_not_of("0123456789");
    if (digits != std::string_view::npos) w = w.substr(0, digits + 1);
    if (credential_ending(w) || short_credential(w)) return true;
    for (std::size_t cut = 1; cut < w.size(); ++cut)
        if (short_credential(w.substr(cut)) && qualifiers(w.substr(0, cut))) return true;
    // A database's address holds its password; a one-time code is a credential, a code of
    // any other kind is not.
    return word_in(w,
                   {"databaseurl",      "databaseuri",  "dburl",        "dburi",      "mongouri",
                    "mongourl",         "mongodburi",   "redisurl",     "redisuri",   "postgresurl",
                    "postgresuri",      "pgurl",        "mysqlurl",     "jdbcurl",    "mfacode",
                    "otpcode",          "totpcode",     "2facode",      "tfacode",    "authcode",
                    "verificationcode", "securitycode", "recoverycode", "backupcode", "onetimecode",
                    "smscode",          "pinnumber",    "totpseed",     "otpseed",    "mfaseed",
                    "2faseed"});
}

// Keys that open or order things rather than let anyone in ("--sort-key", "--public-key").
bool ordinary_key(std::string_view before) {
    return word_in(before,
                   {"sort",     "partition", "primary",     "foreign",   "cache",  "hot",   "short",
                    "shortcut", "group",     "row",         "lookup",    "map",    "order", "index",
                    "routing",  "dedupe",    "idempotency", "composite", "unique", "range", "shard",
                    "cluster",  "join",      "public",      "pub"});
}

// Switches that turn a credential's use on or off take no secret ("--no-auth",
// "--disable-cookies").
bool switch_word(std::string_view first) {
    return word_in(first, {"no", "disable", "enable", "skip", "without", "ignore"});
}

// Whether the words of a name end in a credential's name: its last word, or its last two
// or three written together ("pass phrase", "connection string", "db url", "one time
// code"), once the words that say how it is written are set aside. Only the end counts: a
// name's last word says what it holds, so "--session-name", "--auth-type" and
// "--max-tokens" keep their values.
bool credential_name(std::vector<std::string> parts) {
    if (parts.size() > 1 && switch_word(parts.front())) return false;
    while (true) {
        std::string joined;
        for (std::size_t k = 1; k <= std::min<std::size_t>(3, parts.size()); ++k) {
            joined.insert(0, parts[parts.size() - k]);
            if (k == 1 && joined == "key" && parts.size() > 1 &&
                ordinary_key(parts[parts.size() - 2]))
                return false;
            if (credential_word(joined)) return true;
        }
        if (parts.size() < 2 || !encoding_word(parts.back())) return false;
        parts.pop_back();
    }
}

bool place_word(std::string_view w) {
    return word_in(w, {"file", "path", "dir", "folder"});
}

// "--auth-header", "API_TOKEN_HEADER": the header a credential travels in, given whole.
bool header_word(std::string_view w) {
    return word_in(w, {"header", "headers", "hdr"});
}

// A name that holds a secret, in any of the spellings people give the names of keys,
// tokens, passwords, PINs, one-time and multi-factor codes, signatures, credentials,
// sessions and connection strings. "PWD" is the password of connection strings and database
// clients; a folder given that name is hidden too, as a hidden folder costs a look at the
// file where a shown password cannot be taken back. "code" alone is the one-time grant a
// sign-in hands back in a redirect. A name that says where a secret is kept
// ("--token-file") counts too, but only a path given to it is shown (names_place).
bool secret_word(std::string_view name) {
    std::vector<std::string> parts = name_parts(name);
    if (parts.empty()) return false;
    if (parts.size() == 1 && parts[0] == "code") return true;
    if (credential_name(parts)) return true;
    if (parts.size() > 1 && header_word(parts.back())) {
        parts.pop_back();
        return credential_name(std::move(parts));
    }
    if (parts.size() > 1 && place_word(parts.back())) {
        parts.pop_back();
        return credential_name(std::move(parts));
    }
    return false;
}

// A name that says where a secret is kept rather than holding it ("--token-file",
// "PASSWORD_PATH", "keyDir"): a path given to it is the place, shown as any path is.
bool names_place(std::string_view name) {
    const std::vector<std::string> parts = name_parts(name);
    return !parts.empty() && place_word(parts.back());
}

// Text as a query or form carries it: "%XX" is the byte it encodes and "+" a space, so that
// "to%6Ben" is read as the name it spells. A "%" without two digits stays as it is.
std::string form_decoded(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        const int hi = c == '%' && i + 2 < s.size() ? util::hex_digit_value(s[i + 1]) : -1;
        const int lo = hi >= 0 ? util::hex_digit_value(s[i + 2]) : -1;
        if (lo >= 0) {
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += c == '+' ? ' ' : c;
        }
    }
    return out;
}

bool encoded(std::string_view s) {
    return s.find_first_of("%+") != std::string_view::npos;
}

// The prefixes by which the usual hosted services' tokens announce themselves.
constexpr std::string_view token_prefixes[] = {
    "ghp_",     "gho_",     "ghu_",     "ghs_",    "ghr_",  "github_pat_", "glpat-",
    "sk-",      "xox",      "xapp-",    "AIza",    "ya29.", "hf_",         "sk_live_",
    "sk_test_", "rk_live_", "rk_test_", "whsec_",  "npm_",  "pypi-",       "AKIA",
    "shpat_",   "dop_v1_",  "lin_api_", "secret_", "ntn_"};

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

// A run of token characters that reads as a credential rather than a name: at least 20
// letters and digits that change between digit, lower and upper case far more often than
// words, versions, dates or kebab-case names do. A capital that starts a lower-case word is
// no change, so "OAuth2ClientCredentials" changes three times and stays, as do
// "ModelContextProtocol" and "mcp-server-postgres-2024-11-05". Hexadecimal digests of 32
// characters and more count: a 40-digit commit and a 40-digit token cannot be told apart. A
// UUID counts too.
bool random_run(std::string_view run) {
    std::size_t alnum = 0;
    std::size_t changes = 0;
    bool digit = false;
    bool lower = false;
    bool upper = false;
    int last = -1;
    for (char c : run) {
        const int kind = (c >= '0' && c <= '9')   ? 0
                         : (c >= 'a' && c <= 'z') ? 1
                         : (c >= 'A' && c <= 'Z') ? 2
                                                  : -1;
        if (kind < 0) {
            last = -1;
            continue;
        }
        ++alnum;
        if (last >= 0 && last != kind && !(last == 2 && kind == 1)) ++changes;
        last = kind;
        digit = digit || kind == 0;
        lower = lower || kind == 1;
        upper = upper || kind == 2;
    }
    if (alnum < 20) return false;
    if (digit && (lower || upper)) return changes * 5 >= alnum;
    if (lower && upper) return changes * 4 >= alnum;
    return false;
}

// Every "Bearer <credential>", every prefixed token and JSON Web Token, and (with `runs`)
// every random-looking run in a text, wherever they stand; each masked whole.
std::string mask_tokens(std::string_view s, bool runs) {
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
            if (s.substr(i).starts_with("eyJ")) {
                std::size_t k = i + 3;
                while (k < s.size() && (mask_token_char(s[k]) || s[k] == '.')) ++k;
                if (token_body(s.substr(i + 3, k - i - 3))) {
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
            if (runs && mask_token_char(s[i])) {
                std::size_t k = i;
                while (k < s.size() && mask_token_char(s[k])) ++k;
                const std::string_view run = s.substr(i, k - i);
                if (random_run(run))
                    out += mask;
                else
                    out.append(run);
                i = k;
                continue;
            }
        }
        out += s[i++];
    }
    return out;
}

// A file path keeps its folders' names, however they read.
bool path_like(std::string_view s) {
    return s.starts_with('/') || s.starts_with("./") || s.starts_with("../") ||
           s.starts_with("~/") ||
           (s.size() > 2 && mask_alnum(s[0]) && s[1] == ':' && (s[2] == '\\' || s[2] == '/'));
}

std::string mask_plain(std::string_view s) {
    return mask_tokens(s, !path_like(s));
}

// Whether the value given to a name is hidden for its name, wherever the two stand
// (NAME=value, Name: value, a query or fragment pair, a member of JSON, and, taken in two
// halves, a flag and the word after it), made on the name as it reads once decoded.
bool hides(std::string_view name, std::string_view value) {
    const auto test = [&](std::string_view n) {
        return secret_word(n) && !(names_place(n) && path_like(value));
    };
    return encoded(name) ? test(form_decoded(name)) : test(name);
}

// Whether a word reads as a credential once decoded as a query carries it
// ("Bearer%20…", "sk%2Dproj%2D…"), where its escapes hide it from the plain look.
bool encoded_credential(std::string_view s) {
    if (!encoded(s)) return false;
    const std::string decoded = form_decoded(s);
    return mask_tokens(decoded, true) != decoded;
}

// A user's name as systems give them ("git", "ec2-user", "John.Smith", "app_1"): words of
// letters, in one case or capitalised, each ending in digits at most, joined by ".", "_" or
// "-". Anything else standing alone before a host ("t0k", "TOKEN", a percent-encoded run) is
// read as the credential it is handed as, whatever the scheme.
bool plain_name(std::string_view user) {
    if (user.empty() || user.size() > 32) return false;
    std::size_t i = 0;
    while (true) {
        const std::size_t start = i;
        const bool capital = mask_upper(user[i]);
        if (capital) ++i;
        while (i < user.size() && mask_lower(user[i])) ++i;
        if (i == start) return false;
        while (i < user.size() && user[i] >= '0' && user[i] <= '9') ++i;
        if (i == user.size()) return true;
        if (user[i] != '.' && user[i] != '_' && user[i] != '-') return false;
        if (++i == user.size()) return false;
    }
}

// A URL's user part that is a credential itself, as git and HTTP clients accept one.
bool credential_user(std::string_view user) {
    for (std::string_view p : token_prefixes)
        if (user.starts_with(p)) return true;
    return mask_tokens(user, true) != user || encoded_credential(user);
}

// The "&"-separated pairs of a query or a fragment: a secret name hides its value, and any
// other part is looked at as a word, encoded or not.
void mask_pairs(std::string& out, std::string_view pairs, bool& last_secret) {
    std::size_t start = 0;
    while (true) {
        const auto amp = pairs.find('&', start);
        const std::string_view part = pairs.substr(
            start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        if (start > 0) out += '&';
        const auto eq = part.find('=');
        last_secret =
            eq != std::string_view::npos && hides(part.substr(0, eq), part.substr(eq + 1));
        const std::size_t value = eq == std::string_view::npos ? 0 : eq + 1;
        if (last_secret || encoded_credential(part.substr(value))) {
            out += part.substr(0, value);
            out += mask;
            last_secret = true;
        } else {
            out += mask_tokens(part, true);
        }
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// "Name: value", "--name:value" or the Windows switch "/name:value": the colon's position,
// when what comes before it is a name and the colon is not a URL's.
std::optional<std::size_t> named_colon(std::string_view s) {
    const auto c = s.find(':');
    if (c == std::string_view::npos || c == 0 || s.substr(c).starts_with("://"))
        return std::nullopt;
    const std::size_t from = s.starts_with('/') ? 1 : 0;
    if (c == from) return std::nullopt;
    for (std::size_t i = from; i < c; ++i)
        if (!mask_token_char(s[i])) return std::nullopt;
    return c;
}

// What ends a URL's authority when its password holds none of it.
constexpr std::string_view authority_stops = "/?#; \t\r\n";

// Where a URL's authority ends in the text after "://". A password may hold what ends an
// authority elsewhere ("/", "?", "#", ";" or white space) when its writer left it unencoded
// ("user:pa/ss@host", "user:pa ss@host"): the authority then runs to the "@" that follows,
// unless what follows the colon is a port or another URL starts on the way.
std::size_t authority_end(std::string_view rest) {
    const auto cut = rest.find_first_of(authority_stops);
    if (cut == std::string_view::npos) return rest.size();
    const std::string_view head = rest.substr(0, cut);
    const auto colon = head.find(':');
    if (head.find('@') != std::string_view::npos || head.starts_with('[') ||
        colon == std::string_view::npos || all_digits(head.substr(colon + 1)))
        return cut;
    const auto at = rest.find('@', cut);
    if (at == std::string_view::npos ||
        rest.substr(cut, at - cut).find("://") != std::string_view::npos)
        return cut;
    return std::min(rest.find_first_of(authority_stops, at), rest.size());
}

std::size_t value_after_colon(std::string_view s, std::size_t colon) {
    std::size_t v = colon + 1;
    while (v < s.size() && s[v] == ' ') ++v;
    return v;
}

// Whether a URL's prefix ("https://", "HTTP://", "git+https://") names the web's own schemes,
// alone or as the transport of another.
bool web_scheme(std::string_view prefix) {
    if (!prefix.ends_with("://")) return false;
    prefix.remove_suffix(3);
    std::size_t begin = prefix.size();
    while (begin > 0 && (mask_alnum(prefix[begin - 1]) || prefix[begin - 1] == '+' ||
                         prefix[begin - 1] == '-' || prefix[begin - 1] == '.'))
        --begin;
    std::string name = util::ascii_lower(prefix.substr(begin));
    if (const auto plus = name.rfind('+'); plus != std::string::npos) name.erase(0, plus + 1);
    return name == "http" || name == "https";
}

}  // namespace

std::string mask_url(std::string_view url) {
    std::string prefix;
    std::string_view rest = url;
    if (const auto at = url.find("://"); at != std::string_view::npos) {
        prefix = std::string(url.substr(0, at + 3));
        rest = url.substr(at + 3);
    }
    const std::size_t cut = authority_end(rest);
    std::string authority(rest.substr(0, cut));
    const std::string_view tail = rest.substr(cut);
    if (const auto at = authority.rfind('@'); at != std::string::npos) {
        const std::string userinfo = authority.substr(0, at);
        const std::string host = authority.substr(at + 1);
        const auto colon = userinfo.find(':');
        const std::string user = userinfo.substr(0, colon);
        // Only what the URL holds is shown: a password where it has one (masked), none where
        // it has none. A user alone before a host is how a token is handed over
        // ("https://TOKEN@host", "wss://TOKEN@host", "redis://TOKEN@host"), so it goes as a
        // password would unless it reads as a name; a web address takes no name alone.
        const bool hidden_user =
            credential_user(user) || (colon == std::string::npos && !user.empty() &&
                                      (web_scheme(prefix) || !plain_name(user)));
        authority = hidden_user ? std::string(mask) : user;
        if (colon != std::string::npos) {
            authority += ':';
            if (colon + 1 < userinfo.size()) authority += mask;
        }
        authority += '@';
        authority += host;
    }
    // The fragment carries what a sign-in hands back ("#access_token=…"), read as pairs as
    // the query is. After a secret last query value it goes with that value.
    const auto hash = tail.find('#');
    const auto q = tail.find('?');
    std::string out = prefix + authority;
    if (q == std::string_view::npos || q > hash) {
        out += mask_tokens(tail.substr(0, hash), true);
        if (hash != std::string_view::npos) {
            bool last_secret = false;
            out += '#';
            mask_pairs(out, tail.substr(hash + 1), last_secret);
        }
        return out;
    }
    out += mask_tokens(tail.substr(0, q), true);
    const std::string_view query =
        tail.substr(q + 1, hash == std::string_view::npos ? std::string_view::npos : hash - q - 1);
    if (query.empty() && hash == std::string_view::npos) return out;
    out += '?';
    bool last_secret = false;
    mask_pairs(out, query, last_secret);
    if (hash != std::string_view::npos && !last_secret) {
        out += '#';
        mask_pairs(out, tail.substr(hash + 1), last_secret);
    }
    return out;
}

namespace {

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
            if (const auto c = named_colon(piece);
                c && hides(piece.substr(0, *c), piece.substr(value_after_colon(piece, *c)))) {
                out.append(piece.substr(0, value_after_colon(piece, *c)));
                out += mask;
                return out;
            }
        }
        if (eq == std::string_view::npos) {
            out += mask_plain(s.substr(pos));
            return out;
        }
        const std::string_view name = s.substr(pos, eq - pos);
        out += mask_plain(name);
        out += '=';
        if (hides(name, s.substr(eq + 1))) {
            out += mask;
            return out;
        }
        pos = eq + 1;
    }
}

// One word seen on its own, without white space: its ";"-separated pairs and its tokens.
// The password of the word's first URL may hold a ";" ("postgres://u:pa;ss@h/db"), so no
// pair starts inside that URL's authority.
std::string mask_value(std::string_view v) {
    std::string out;
    const auto scheme = v.find("://");
    const std::size_t authority =
        scheme == std::string_view::npos ? 0 : scheme + 3 + authority_end(v.substr(scheme + 3));
    std::size_t start = 0;
    while (true) {
        auto semi = v.find(';', start);
        if (scheme != std::string_view::npos && start <= scheme && scheme < semi &&
            semi < authority)
            semi = v.find(';', authority);
        out += mask_segment(v.substr(
            start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
        if (semi == std::string_view::npos) break;
        out += ';';
        start = semi + 1;
    }
    return out;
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

// "user:password" after -u or --user; "1000:1000" is a user and a group, and some programs
// take a URL after -u.
std::string mask_user(std::string_view v) {
    const auto colon = v.find(':');
    if (colon == std::string_view::npos || v.find("://") != std::string_view::npos ||
        (all_digits(v.substr(0, colon)) && all_digits(v.substr(colon + 1))))
        return mask_value(v);
    return mask_plain(v.substr(0, colon)) + ":" + std::string(mask);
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

// Clients that take their password joined to -p ("-pSECRET").
bool joined_p_password(std::string_view program) {
    for (std::string_view p : {"mysql", "mysqldump", "mysqladmin", "mysqlimport", "mysqlcheck",
                               "mysqlsh", "mariadb", "mariadb-dump", "mariadb-admin", "sshpass"})
        if (program == p) return true;
    return false;
}

bool header_flag(std::string_view f) {
    return f == "--header" || f == "-H" || f == "--headers";
}
bool env_flag(std::string_view f) {
    return f == "--env" || f == "-e";
}
bool user_flag(std::string_view f) {
    return f == "-u" || f == "--user";
}

// A header's name standing alone after --header, its value in the next word.
bool header_name(std::string_view w) {
    if (w.empty() || w.starts_with('-')) return false;
    bool letter = false;
    for (char c : w) {
        if (!mask_token_char(c)) return false;
        letter = letter || mask_upper(c) || mask_lower(c);
    }
    return letter;
}

// The words that open an Authorization value and announce the credential after them, in
// the registered spellings and the common unregistered ones ("Token", "ApiKey", "JWT").
bool auth_scheme(std::string_view w) {
    for (std::string_view scheme : {"bearer",
                                    "basic",
                                    "token",
                                    "digest",
                                    "negotiate",
                                    "ntlm",
                                    "dpop",
                                    "gnap",
                                    "hoba",
                                    "mutual",
                                    "oauth",
                                    "concealed",
                                    "privatetoken",
                                    "scram-sha-1",
                                    "scram-sha-256",
                                    "vapid",
                                    "aws4-hmac-sha256",
                                    "apikey",
                                    "api-key",
                                    "jwt"})
        if (w.size() == scheme.size() && ascii_starts_with_nocase(w, scheme)) return true;
    return false;
}

// "Bearer:" as some services spell the scheme word.
std::string_view without_colon(std::string_view w) {
    if (w.size() > 1 && w.ends_with(':') && w[w.size() - 2] != ':') w.remove_suffix(1);
    return w;
}

// What a word ends with as the value of a name ("Bearer" of "Authorization=Bearer", "Token" of
// "Authorization: Token"), or the word itself.
std::string_view last_value(std::string_view w) {
    const auto cut = w.find_last_of("=: \t");
    return cut == std::string_view::npos ? w : w.substr(cut + 1);
}

bool is_bearer(std::string_view w) {
    return w.size() == 6 && ascii_starts_with_nocase(w, "bearer");
}

bool ends_in_mask(std::string_view shown) {
    return shown.ends_with(mask);
}

// "--header=Name: value", "-e=NAME=value", "--user=name:password": a flag that names what its
// value is, whatever white space the value holds.
bool joined_flag(std::string_view w) {
    const auto eq = w.find('=');
    if (!w.starts_with('-') || eq == std::string_view::npos) return false;
    const std::string_view flag = w.substr(0, eq);
    return header_flag(flag) || env_flag(flag) || user_flag(flag);
}

// "Name:" standing alone, its value in the next word.
bool bare_name_colon(std::string_view w) {
    const auto c = named_colon(w);
    return c && *c + 1 == w.size();
}

// A word of a command line, or a shell operator (";", "&&", "|") that ends one command.
struct MaskWord {
    std::string_view text;
    bool op = false;
};

// Words nested in words (a snippet in an argument, JSON in a snippet) are followed this deep;
// deeper, a word with white space is masked whole.
constexpr int max_word_depth = 8;

std::string mask_word(std::string_view w, int depth);

// A variable named alone after -e or --env, its value in the word after it
// ("--env API_KEY x"), when its name says secret. Container runners take a named variable's
// value from their own environment: what follows is the image.
bool named_secret_variable(std::string_view w, bool from_host) {
    return !from_host && env_name(w) && secret_word(w);
}

bool container_runner(std::string_view program) {
    return program == "docker" || program == "podman" || program == "nerdctl";
}

// The Windows switch "/p:VALUE" (no "=", which makes it a property such as
// "/p:Configuration=Release"): a password, or a port or path as "-p" is.
bool windows_p_switch(std::string_view w) {
    return w.size() > 3 && (w.starts_with("/p:") || w.starts_with("/P:")) &&
           w.find('=') == std::string_view::npos;
}

// Shells and what their flag that takes a command's text looks like ("-c", "-lc", "/c").
bool shell_program(std::string_view program) {
    return word_in(program, {"sh", "bash", "zsh", "dash", "ksh", "ash", "mksh", "fish", "cmd",
                             "cmd.exe", "powershell", "powershell.exe", "pwsh"});
}
bool command_text_flag(std::string_view w) {
    if (w == "/c" || w == "/C" || w == "-Command" || w == "-command") return true;
    if (w.size() < 2 || w[0] != '-' || w[1] == '-') return false;
    for (char c : w.substr(1))
        if (!mask_lower(c)) return false;
    return w.find('c') != std::string_view::npos;
}

std::string mask_snippet(std::string_view text, int depth);
std::optional<std::string> mask_quoted_pairs(std::string_view s);

std::vector<std::string> mask_words(const std::vector<MaskWord>& words, int depth) {
    enum class Next { word, secret, header, variable, p_value, user, snippet } next = Next::word;
    // The secret's name says where it is kept: a path in the next word is shown (a header's
    // value never is).
    bool secret_place = false;
    // NAME=value words that open a command, or follow `env` or `export`, set variables.
    bool assignments = true;
    bool after_env = false;
    bool first = true;
    bool p_is_package = false;
    bool p_joined = false;
    bool from_host = false;
    // The program's -b is its cookie (curl), and its -c the text of a command (a shell).
    bool cookie_b = false;
    bool shell = false;
    // The word before set a variable of the command it opens: its value ended with it.
    bool assigned = false;
    std::vector<std::string> out;
    out.reserve(words.size());
    // The secret is a credential after a scheme word: Digest's parameters run on over the
    // words while each ends with ",".
    bool scheme_params = false;
    const auto secret_next = [&](std::string_view name) {
        next = Next::secret;
        secret_place = names_place(name);
        scheme_params = false;
    };
    std::string_view previous;
    for (const MaskWord& word : words) {
        const std::string_view w = word.text;
        if (word.op) {
            out.emplace_back(w);
            next = Next::word;
            assignments = first = true;
            after_env = p_joined = cookie_b = shell = assigned = false;
            previous = {};
            continue;
        }
        // A scheme word closing the word before ("Authorization=Bearer", "Name: Token",
        // "--header=Authorization: Basic"), hidden for its name or a header's, or "Bearer"
        // wherever it stands: the credential is this word. Not so where the scheme word was
        // the whole value: after an assignment that opens a command, or before a flag.
        if (const std::string_view scheme = last_value(without_colon(previous));
            next == Next::word && !assigned && auth_scheme(scheme) &&
            (ends_in_mask(out.back()) || is_bearer(scheme))) {
            secret_next({});
            scheme_params = true;
        }
        if (next == Next::secret && scheme_params && w.starts_with('-') && w != "--")
            next = Next::word;
        assigned = false;
        previous = w;
        if (first) {
            const std::string_view program = program_name(w);
            p_is_package = program == "npx" || program == "pnpx" || program == "bunx";
            from_host = container_runner(program);
        }
        cookie_b = cookie_b || program_name(w) == "curl";
        shell = shell || shell_program(program_name(w));
        first = false;
        if (joined_p_password(program_name(w))) p_joined = true;
        const Next was = next;
        next = Next::word;
        if (was == Next::secret) {
            // "--token -- value": the end of the options stands between a flag and its value.
            if (w == "--") {
                out.emplace_back(w);
                next = Next::secret;
            } else if (w.find(mask) != std::string_view::npos) {
                // Masked already, where a member of a loose object was read before the
                // words of its text.
                out.emplace_back(w);
            } else if (secret_place && path_like(w)) {
                out.push_back(mask_word(w, depth));
            } else {
                out.emplace_back(mask);
                // "Bearer" alone: the credential is the word after it.
                if (auth_scheme(without_colon(w))) {
                    secret_next({});
                    scheme_params = true;
                } else if (scheme_params && w.ends_with(',')) {
                    secret_next({});
                    scheme_params = true;
                }
            }
            continue;
        }
        if (was == Next::header) {
            // "--header Name: value" and "--header Name value": the name stays.
            if (bare_name_colon(w) || header_name(w)) {
                out.emplace_back(w);
                secret_next({});
            } else {
                out.push_back(mask_header(w));
            }
            continue;
        }
        if (was == Next::variable) {
            if (named_secret_variable(w, from_host)) {
                out.emplace_back(w);
                secret_next(w);
            } else {
                out.push_back(mask_variable(w));
            }
            continue;
        }
        if (was == Next::user) {
            out.push_back(mask_user(w));
            continue;
        }
        if (was == Next::snippet) {
            // Members of loose objects first, wherever the shell's words cut them.
            std::optional<std::string> pairs;
            if (w.find_first_of("\"'{") != std::string_view::npos) pairs = mask_quoted_pairs(w);
            out.push_back(mask_snippet(pairs ? std::string_view(*pairs) : w, depth + 1));
            continue;
        }
        if (was == Next::p_value && !w.starts_with('-')) {
            out.push_back(plain_p_value(w) ? std::string(w) : std::string(mask));
            continue;
        }
        if (has_space(w) && !joined_flag(w)) {
            out.push_back(mask_word(w, depth));
            assignments = after_env = false;
            continue;
        }
        if (assignments) {
            const auto eq = w.find('=');
            if (eq != std::string_view::npos && env_name(w.substr(0, eq))) {
                out.push_back(mask_variable(w));
                assigned = true;
                continue;
            }
            if (after_env && w.starts_with('-')) {
                out.emplace_back(w);
                continue;
            }
            assignments = false;
            after_env = false;
        }
        if (program_name(w) == "env" || w == "export") {
            out.emplace_back(w);
            assignments = after_env = true;
            continue;
        }
        // The text a shell is given to run is a command line of its own, never one value.
        if (shell && command_text_flag(w)) {
            out.emplace_back(w);
            next = Next::snippet;
            continue;
        }
        if (w.starts_with('-')) {
            const auto eq = w.find('=');
            const std::string_view flag = w.substr(0, eq);
            const bool header = header_flag(flag);
            if (header || env_flag(flag) || user_flag(flag)) {
                if (eq == std::string_view::npos) {
                    out.emplace_back(w);
                    next = header ? Next::header : env_flag(flag) ? Next::variable : Next::user;
                } else {
                    const std::string_view value = w.substr(eq + 1);
                    std::string shown = header           ? mask_header(value)
                                        : env_flag(flag) ? mask_variable(value)
                                                         : mask_user(value);
                    out.push_back(std::string(w.substr(0, eq + 1)) + shown);
                    if (env_flag(flag) && named_secret_variable(value, from_host))
                        secret_next(value);
                }
                continue;
            }
            // curl's -b takes the cookie itself as often as a file of them.
            if (eq == std::string_view::npos && cookie_b && w.starts_with("-b")) {
                if (w.size() == 2) {
                    out.emplace_back(w);
                    secret_next({});
                } else {
                    out.push_back("-b" + std::string(mask));
                }
                continue;
            }
            if (eq == std::string_view::npos && w == "-p") {
                out.emplace_back(w);
                if (!p_is_package) next = Next::p_value;
                continue;
            }
            if (eq == std::string_view::npos && p_joined && w.size() > 2 && w[1] == 'p') {
                out.push_back("-p" + std::string(mask));
                continue;
            }
            if (eq == std::string_view::npos && w.find(':') == std::string_view::npos &&
                secret_word(w)) {
                out.emplace_back(w);
                secret_next(w);
                continue;
            }
        } else if (is_bearer(without_colon(w))) {
            out.emplace_back(w);
            secret_next(w);
            scheme_params = true;
            continue;
        } else if (bare_name_colon(w) && secret_word(w.substr(0, w.size() - 1))) {
            out.emplace_back(w);
            secret_next(w.substr(0, w.size() - 1));
            continue;
        } else if (windows_p_switch(w)) {
            out.push_back(plain_p_value(w.substr(3))
                              ? std::string(w)
                              : std::string(w.substr(0, 3)) + std::string(mask));
            continue;
        }
        out.push_back(mask_word(w, depth));
    }
    return out;
}

// One word of a shell snippet: where it stands in the text, and what the shell makes of it.
struct ShellWord {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::string value;
    bool op = false;
};

bool shell_op_char(char c) {
    return c == ';' || c == '&' || c == '|';
}

// The words of a snippet as a POSIX shell splits them: quotes and backslashes taken off,
// operators apart. What the shell would expand stays as written.
std::vector<ShellWord> shell_words(std::string_view s) {
    std::vector<ShellWord> words;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && mask_space(s[i])) ++i;
        if (i == s.size()) break;
        ShellWord w;
        w.begin = i;
        if (shell_op_char(s[i])) {
            while (i < s.size() && shell_op_char(s[i])) ++i;
            w.end = i;
            w.value = std::string(s.substr(w.begin, i - w.begin));
            w.op = true;
            words.push_back(std::move(w));
            continue;
        }
        while (i < s.size() && !mask_space(s[i]) && !shell_op_char(s[i])) {
            const char c = s[i];
            if (c == '\'') {
                const auto close = s.find('\'', i + 1);
                const std::size_t stop = close == std::string_view::npos ? s.size() : close;
                w.value.append(s.substr(i + 1, stop - i - 1));
                i = close == std::string_view::npos ? s.size() : close + 1;
            } else if (c == '"') {
                ++i;
                while (i < s.size() && s[i] != '"') {
                    if (s[i] == '\\' && i + 1 < s.size() &&
                        std::string_view("\"\\$`").find(s[i + 1]) != std::string_view::npos) {
                        w.value += s[i + 1];
                        i += 2;
                    } else {
                        w.value += s[i++];
                    }
                }
                if (i < s.size()) ++i;
            } else if (c == '\\' && i + 1 < s.size()) {
                w.value += s[i + 1];
                i += 2;
            } else {
                w.value += c;
                ++i;
            }
        }
        w.end = i;
        words.push_back(std::move(w));
    }
    return words;
}

// A masked word put back into a snippet, in the quotes it was written with when it needs
// any. The text is for reading, not for running: nothing inside is escaped again, so a
// snippet nested in snippets grows by its quotes and masks alone, never by escapes that
// double at each level.
std::string shell_quoted(std::string_view shown, std::string_view written) {
    if (shown.find_first_of(" \t\n\r'\"\\;&|$`") == std::string_view::npos)
        return std::string(shown);
    const char quote = written.starts_with('\'') ? '\'' : '"';
    return quote + std::string(shown) + quote;
}

// The text with every word whose shown form differs replaced, the rest as written.
std::string splice_words(std::string_view text, const std::vector<ShellWord>& words,
                         const std::vector<std::string>& shown) {
    std::string out;
    std::size_t at = 0;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (shown[i] == words[i].value) continue;
        out.append(text.substr(at, words[i].begin - at));
        out += shell_quoted(shown[i], text.substr(words[i].begin, words[i].end - words[i].begin));
        at = words[i].end;
    }
    out.append(text.substr(at));
    return out;
}

std::string mask_snippet(std::string_view text, int depth) {
    const std::vector<ShellWord> words = shell_words(text);
    std::vector<MaskWord> views;
    views.reserve(words.size());
    for (const ShellWord& w : words) views.push_back({w.value, w.op});
    return splice_words(text, words, mask_words(views, depth));
}

// "Server=db;User Id=sa;Password=x": pairs that hold white space in their names.
bool pairs_text(std::string_view s) {
    if (s.find(';') == std::string_view::npos) return false;
    std::size_t start = 0;
    while (start <= s.size()) {
        auto semi = s.find(';', start);
        if (semi == std::string_view::npos) semi = s.size();
        const std::string_view piece = s.substr(start, semi - start);
        if (piece.find_first_not_of(" \t\r\n") != std::string_view::npos &&
            piece.find('=') == std::string_view::npos)
            return false;
        start = semi + 1;
    }
    return true;
}

using OrderedJson = nlohmann::ordered_json;

// How deep the brackets of a text nest, strings skipped; stops counting past `limit`.
std::size_t json_depth(std::string_view s, std::size_t limit) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            deepest = std::max(deepest, ++depth);
            if (deepest > limit) return deepest;
        } else if ((c == '}' || c == ']') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

constexpr std::size_t max_json_depth = 64;

// A member holding the variables handed to a program: every value goes, whatever its name,
// as the definition's own variables do.
bool variables_member(std::string_view key) {
    return util::ascii_lower(key) == "env" || util::ascii_lower(key) == "environment";
}

// JSON given as an argument: a member whose name is secret loses its values, every other
// string is a word, and a list of strings is a command line. Tells whether anything changed.
bool mask_json(OrderedJson& v, bool secret, int depth) {
    bool changed = false;
    if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it) {
            const OrderedJson& m = it.value();
            const bool hidden = m.is_string() ? hides(it.key(), m.get_ref<const std::string&>())
                                              : secret_word(it.key()) ||
                                                    (m.is_object() && variables_member(it.key()));
            changed = mask_json(it.value(), secret || hidden, depth) || changed;
        }
    } else if (v.is_array()) {
        bool strings = !secret;
        for (const auto& e : v) strings = strings && e.is_string();
        if (strings && !v.empty()) {
            std::vector<std::string> texts;
            for (const auto& e : v) texts.push_back(e.get<std::string>());
            std::vector<MaskWord> views;
            for (const auto& t : texts) views.push_back({t});
            std::vector<std::string> shown = mask_words(views, depth);
            for (std::size_t i = 0; i < texts.size(); ++i)
                if (shown[i] != texts[i]) {
                    v[i] = std::move(shown[i]);
                    changed = true;
                }
        } else {
            for (auto& e : v) changed = mask_json(e, secret, depth) || changed;
        }
    } else if (secret && (v.is_string() || v.is_number())) {
        v = std::string(mask);
        changed = true;
    } else if (v.is_string()) {
        const std::string& text = v.get_ref<const std::string&>();
        std::string shown = mask_word(text, depth);
        if (shown != text) {
            v = std::move(shown);
            changed = true;
        }
    }
    return changed;
}

std::optional<std::string> mask_json_word(std::string_view w, int depth) {
    const auto open = w.find_first_not_of(" \t\r\n");
    if (open == std::string_view::npos || w[open] != '{') return std::nullopt;
    // Nobody nests a setting this deep: such a text is hidden whole rather than walked.
    if (json_depth(w, max_json_depth) > max_json_depth) return std::string(mask);
    OrderedJson v = OrderedJson::parse(w, nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    if (!mask_json(v, false, depth)) return std::string(w);
    return v.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

bool scheme_char(char c) {
    return mask_alnum(c) || c == '+' || c == '-' || c == '.';
}

// A URL that opens a word, alone or as the value of its "name=", and whose password holds
// white space ("https://u:pa ss@h/db"): where it begins and ends. Split as a shell splits, the
// first part of the password would stand outside the URL.
struct UrlSpan {
    std::size_t begin = 0;
    std::size_t end = 0;
};
std::optional<UrlSpan> spaced_url(std::string_view w) {
    const auto scheme = w.find("://");
    if (scheme == std::string_view::npos) return std::nullopt;
    std::size_t begin = scheme;
    while (begin > 0 && scheme_char(w[begin - 1])) --begin;
    if (begin == scheme) return std::nullopt;
    if (begin > 0) {
        if (w[begin - 1] != '=' || begin == 1) return std::nullopt;
        for (std::size_t i = 0; i + 1 < begin; ++i)
            if (!mask_token_char(w[i])) return std::nullopt;
    }
    const std::size_t authority = scheme + 3 + authority_end(w.substr(scheme + 3));
    if (!has_space(w.substr(scheme + 3, authority - scheme - 3))) return std::nullopt;
    return UrlSpan{begin, std::min(w.find_first_of(" \t\r\n", authority), w.size())};
}

// Where the string opened by the quote at `open` closes (a backslash escapes the character
// after it), or npos.
std::size_t closing_quote(std::string_view s, std::size_t open) {
    for (std::size_t i = open + 1; i < s.size(); ++i) {
        if (s[i] == '\\')
            ++i;
        else if (s[i] == s[open])
            return i;
    }
    return std::string_view::npos;
}

bool pair_space(char c) {
    return c == ' ' || c == '\t';
}

// Members of JSON that does not parse, or of a script's object, given in an argument:
// '"jwt":"x"', "{'password': 'x'}", '{token: "x", port: 1}', '--data={"apiKey":"x"}'. A
// quoted name, or a bare one after "{" or ",", then ":" or "=", then a quoted or bare value:
// the value is masked when its name says secret. One pass: every step starts past the last.
std::optional<std::string> mask_quoted_pairs(std::string_view s) {
    std::string out;
    std::size_t copied = 0;
    std::size_t i = 0;
    bool double_open = true;
    bool single_open = true;
    const std::size_t brace = s.find('{');
    while (i < s.size()) {
        const char c = s[i];
        std::string_view name;
        std::size_t after = 0;
        if (c == '"' || c == '\'') {
            bool& open = c == '"' ? double_open : single_open;
            const std::size_t close = open ? closing_quote(s, i) : std::string_view::npos;
            if (close == std::string_view::npos) {
                // No quote of this kind closes from here on ("it's"): the rest is read
                // without them, so no search for one starts again.
                open = false;
                ++i;
                continue;
            }
            name = s.substr(i + 1, close - i - 1);
            after = close + 1;
        } else if (c == '{' || c == ',') {
            std::size_t b = i + 1;
            while (b < s.size() && pair_space(s[b])) ++b;
            std::size_t e = b;
            while (e < s.size() && mask_token_char(s[e])) ++e;
            if (e == b) {
                i = b;
                continue;
            }
            name = s.substr(b, e - b);
            after = e;
        } else {
            ++i;
            continue;
        }
        std::size_t p = after;
        while (p < s.size() && pair_space(s[p])) ++p;
        if (p == s.size() || (s[p] != ':' && s[p] != '=')) {
            i = after;
            continue;
        }
        ++p;
        while (p < s.size() && pair_space(s[p])) ++p;
        std::size_t begin = p;
        std::size_t end = p;
        std::size_t next = p;
        if (p < s.size() && (s[p] == '"' || s[p] == '\'')) {
            const std::size_t close = closing_quote(s, p);
            if (close == std::string_view::npos) {
                begin = p + 1;
                end = next = s.size();
            } else {
                begin = p + 1;
                end = close;
                next = close + 1;
            }
        } else {
            const auto bare_end = [&](std::size_t from) {
                while (from < s.size() &&
                       std::string_view(",}]; \t\r\n&").find(s[from]) == std::string_view::npos)
                    ++from;
                return from;
            };
            end = bare_end(p);
            // "{Authorization: Bot t0k}": a bare value of an object runs to the member's end,
            // spaces and all; outside one, a scheme word is followed by its credential.
            const bool in_object = brace < begin && hides(name, s.substr(begin, end - begin));
            if (in_object || auth_scheme(s.substr(begin, end - begin))) {
                std::size_t cred = end;
                while (cred < s.size() && pair_space(s[cred])) ++cred;
                while (cred > end && bare_end(cred) > cred) {
                    end = bare_end(cred);
                    if (!in_object) break;
                    cred = end;
                    while (cred < s.size() && pair_space(s[cred])) ++cred;
                }
            }
            next = end;
        }
        if (end > begin && hides(name, s.substr(begin, end - begin))) {
            out.append(s.substr(copied, begin - copied));
            out += mask;
            copied = end;
        }
        i = std::max(next, i + 1);
    }
    if (copied == 0) return std::nullopt;
    out.append(s.substr(copied));
    return out;
}

std::string mask_word(std::string_view w, int depth) {
    if (depth >= max_word_depth) return has_space(w) ? std::string(mask) : mask_value(w);
    if (auto json = mask_json_word(w, depth + 1)) return std::move(*json);
    // The rest of the rules read the text with the members' secrets already out.
    // A loose object may quote nothing at all ("{apiKey: abc}", as YAML's flow style writes one).
    std::string unquoted;
    if (w.find_first_of("\"'{") != std::string_view::npos)
        if (auto masked = mask_quoted_pairs(w)) w = unquoted = std::move(*masked);
    if (!has_space(w)) return mask_value(w);
    if (const auto url = spaced_url(w)) {
        std::string out(w.substr(0, url->begin));
        if (url->begin > 0 && hides(w.substr(0, url->begin - 1), w.substr(url->begin)))
            return out + std::string(mask);
        out += mask_url(w.substr(url->begin, url->end - url->begin));
        if (url->end < w.size()) out += mask_word(w.substr(url->end), depth + 1);
        return out;
    }
    if (const auto c = named_colon(w);
        c && hides(w.substr(0, *c), w.substr(value_after_colon(w, *c)))) {
        std::string out(w.substr(0, value_after_colon(w, *c)));
        return out + std::string(mask);
    }
    // "Authorization=Bot t0k", "--token=Key t0k": the value a credential's name is given in
    // one word is all of the rest, whatever its first word.
    if (const auto eq = w.find('='); eq != std::string_view::npos && eq > 0) {
        const std::string_view name = w.substr(0, eq);
        if (std::all_of(name.begin(), name.end(), mask_token_char) && hides(name, w.substr(eq + 1)))
            return std::string(w.substr(0, eq + 1)) + std::string(mask);
    }
    if (pairs_text(w)) return mask_value(w);
    return mask_snippet(w, depth + 1);
}

}  // namespace

MaskedCommand mask_command(const std::optional<std::string>& command,
                           const std::vector<std::string>& args) {
    std::vector<ShellWord> command_words;
    if (command) command_words = shell_words(*command);
    std::vector<MaskWord> words;
    words.reserve(command_words.size() + args.size());
    for (const ShellWord& w : command_words) words.push_back({w.value, w.op});
    for (const std::string& a : args) words.push_back({a});
    std::vector<std::string> shown = mask_words(words, 0);
    MaskedCommand out;
    if (command) {
        const std::vector<std::string> head(
            shown.begin(), shown.begin() + static_cast<std::ptrdiff_t>(command_words.size()));
        out.command = splice_words(*command, command_words, head);
    }
    out.args.assign(
        std::make_move_iterator(shown.begin() + static_cast<std::ptrdiff_t>(command_words.size())),
        std::make_move_iterator(shown.end()));
    return out;
}

std::string mask_line(std::string_view text) {
    return mask_snippet(text, 0);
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
