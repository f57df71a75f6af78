// Secrets written into the agents' MCP files in the forms people use them, checked against
// the whole text the page receives: the scan answer and the change preview.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tools/mcp.hpp"
#include "tools/mcp_write.hpp"
#include "tools/tools_home.hpp"
#include "util/json_writer.hpp"

namespace mcp_secrets {
namespace {

namespace mw = tools::mcp_write;
using test_support::ToolsHome;

const std::string B = "\u2022\u2022\u2022\u2022";

struct SecretForm {
    const char* form;
    std::optional<std::string> command;
    std::vector<std::string> args;
    std::optional<std::string> url;
    std::string secret;
};

const std::vector<SecretForm>& written_forms() {
    static const std::vector<SecretForm> forms = {
        {"--header Authorization: Bearer",
         "npx",
         {"-y", "mcp-remote", "https://mcp.example.com/sse", "--header",
          "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.c2VjcmV0.Zm9vYmFy"},
         {},
         "eyJhbGciOiJIUzI1NiJ9.c2VjcmV0.Zm9vYmFy"},
        {"-H X-Api-Key:",
         "npx",
         {"mcp-remote", "-H", "X-Api-Key: xak9f8e7d6c5b4a"},
         {},
         "xak9f8e7d6c5b4a"},
        {"--header= joined", "npx", {"--header=X-Custom: hdrJoined77"}, {}, "hdrJoined77"},
        {"--key", "srv", {"--key", "KeyVal0314abc"}, {}, "KeyVal0314abc"},
        {"-p after -u", "mysql-mcp", {"-u", "root", "-p", "Hunter2Pass"}, {}, "Hunter2Pass"},
        {"--pat", "gh-mcp", {"--pat", "PatVal0515xyz"}, {}, "PatVal0515xyz"},
        {"--dbPass, camel case", "srv", {"--dbPass", "CamelPass0516q"}, {}, "CamelPass0516q"},
        {"NAME_KEY=", "srv", {"ANTHROPIC_KEY=AnthKeyVal0616"}, {}, "AnthKeyVal0616"},
        {"--env NAME=", "docker", {"run", "--env", "DB_PASS=DbPassVal0717"}, {}, "DbPassVal0717"},
        {"-e NAME= of any name",
         "docker",
         {"run", "-e", "SLACK_SIGNING=SlackSign0818"},
         {},
         "SlackSign0818"},
        {"--apikey:VALUE", "srv", {"--apikey:ApiKeyVal0919"}, {}, "ApiKeyVal0919"},
        {"bare Bearer", "srv", {"Bearer BareBearer1020tok"}, {}, "BareBearer1020tok"},
        {"Bearer, then the token", "srv", {"Bearer", "SplitBearer1021"}, {}, "SplitBearer1021"},
        {"bare sk-ant-",
         "srv",
         {"sk-ant-api03-AbCdEf0123456789GhIjKl"},
         {},
         "sk-ant-api03-AbCdEf0123456789GhIjKl"},
        {"bare ghp_",
         "srv",
         {"ghp_16C7e42F292c6912E7710c838347Ae178B4a"},
         {},
         "ghp_16C7e42F292c6912E7710c838347Ae178B4a"},
        {"bare github_pat_",
         "srv",
         {"--repo", "o/r", "github_pat_11ABCDEFG0123456789_abcdefXYZ"},
         {},
         "github_pat_11ABCDEFG0123456789_abcdefXYZ"},
        {"bare glpat-", "srv", {"glpat-AbCd1234EfGh5678IjKl"}, {}, "glpat-AbCd1234EfGh5678IjKl"},
        {"bare xoxb-",
         "srv",
         {"xoxb-123456789012-1234567890123-AbCdEfGhIjKlMnOpQrStUvWx"},
         {},
         "xoxb-123456789012-1234567890123-AbCdEfGhIjKlMnOpQrStUvWx"},
        {"Password= after a first pair",
         "sql-mcp",
         {"Server=db.local;User Id=sa;Password=ConnPass1313;"},
         {},
         "ConnPass1313"},
        {"?key= in an argument",
         "srv",
         {"https://api.example.com/v1?key=QueryKey1414"},
         {},
         "QueryKey1414"},
        {"?sig= in an argument",
         "srv",
         {"--blob", "https://acct.blob.example.net/c?sv=2022-11-02&sig=QuerySig1515"},
         {},
         "QuerySig1515"},
        {"token user in an argument URL",
         "git-mcp",
         {"https://ghp_26C7e42F292c6912E7710c838347Ae178B4b@github.com/o/r.git"},
         {},
         "ghp_26C7e42F292c6912E7710c838347Ae178B4b"},
        {"env TOKEN= in command",
         "env GITHUB_TOKEN=EnvTok1616 npx",
         {"-y", "@modelcontextprotocol/server-github"},
         {},
         "EnvTok1616"},
        {"env NAME= as arguments",
         "env",
         {"SENTRY_ORG_SLUG=EnvArg1617", "npx", "sentry-mcp"},
         {},
         "EnvArg1617"},
        {"--header in command",
         "npx mcp-remote https://h/mcp --header X-Api-Key:CmdHdr1717",
         {},
         {},
         "CmdHdr1717"},
        {"token user in url",
         {},
         {},
         "https://ghp_36C7e42F292c6912E7710c838347Ae178B4c@github.com/o/r.git",
         "ghp_36C7e42F292c6912E7710c838347Ae178B4c"},
        {"long mixed user in url",
         {},
         {},
         "https://a1b2c3d4e5f6a7b8c9d0e1f2@host.example/mcp",
         "a1b2c3d4e5f6a7b8c9d0e1f2"},
        {"?key= in url", {}, {}, "https://mcp.example.com/mcp?key=UrlKey1818", "UrlKey1818"},
        {"password in url", {}, {}, "https://app:UrlPass1919@mcp.example.com/", "UrlPass1919"},
        {"#access_token= in an argument",
         "srv",
         {"https://h.example/cb#access_token=FragTok2020abc&token_type=bearer"},
         {},
         "FragTok2020abc"},
        {"#token= in url", {}, {}, "https://h.example/mcp#token=UrlFrag2121xyz", "UrlFrag2121xyz"},
        {"#access_token= after a query",
         "srv",
         {"https://h.example/cb?state=1#access_token=StateFrag2222q"},
         {},
         "StateFrag2222q"},
        {"flag and value in one argument",
         "srv",
         {"--api-key SpaceKey2323abc"},
         {},
         "SpaceKey2323abc"},
        {"flag, tab, value in one argument",
         "srv",
         {"--api-key\tTabKey2424abc"},
         {},
         "TabKey2424abc"},
        {"-u user:password", "curl", {"-s", "-u", "admin:CurlPass2525"}, {}, "CurlPass2525"},
        {"JSON in an argument",
         "srv",
         {"--config", R"({"server":{"port":8080,"apiKey":"JsonKey2626abc"}})"},
         {},
         "JsonKey2626abc"},
        {"url password holding /", {}, {}, "https://admin:Sl/ash2727pw@db.example/x", "ash2727pw"},
        {"?code= in url",
         {},
         {},
         "https://h.example/cb?code=OAuthCode2828&state=x",
         "OAuthCode2828"},
        {"bare AIza",
         "srv",
         {"AIzaSyA1b2C3d4E5f6G7h8I9j0KlMnOpQrStUvW"},
         {},
         "AIzaSyA1b2C3d4E5f6G7h8I9j0KlMnOpQrStUvW"},
        {"bare hf_",
         "srv",
         {"--model", "x/y", "hf_AbCdEfGhIjKlMnOpQrStUvWxYz01234567"},
         {},
         "hf_AbCdEfGhIjKlMnOpQrStUvWxYz01234567"},
        {"bare sk_live_",
         "srv",
         {"sk_live_51HxYzAbCdEf0123456789GhIj"},
         {},
         "sk_live_51HxYzAbCdEf0123456789GhIj"},
        {"bare npm_",
         "srv",
         {"npm_aB3dE6gH9jK2mN5pQ8sT1vW4yZ7bC0eF3hI"},
         {},
         "npm_aB3dE6gH9jK2mN5pQ8sT1vW4yZ7bC0eF3hI"},
        {"bare JSON Web Token",
         "srv",
         {"eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0."
          "SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c"},
         {},
         "SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c"},
        {"long random-looking value",
         "srv",
         {"--connect", "q8Zr3LmX9vTn2KpW7sYd4HfB"},
         {},
         "q8Zr3LmX9vTn2KpW7sYd4HfB"},
        {"webhook path in an argument",
         "notify-mcp",
         {"https://hooks.slack.com/services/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"},
         {},
         "Wv7Ld9kQ2hZpR5tYxN3mB8cF"},
        {"webhook path in url",
         {},
         {},
         "https://discord.com/api/webhooks/112233445566778899/dX9-Kq2Lm_Zr8Tn4Vb6Hc1Jw3Pf5Sy7Gd0aQ",
         "Kq2Lm_Zr8Tn4Vb6Hc1Jw3Pf5Sy7Gd0aQ"},
        {"flag in a sh -c snippet",
         "sh",
         {"-c", "node server.js --api-key ShellKey3131 --port 8080"},
         {},
         "ShellKey3131"},
        {"mysql -p in a bash -lc snippet",
         "bash",
         {"-lc", "mysql -uroot -pShellPass3232 app < /srv/init.sql"},
         {},
         "ShellPass3232"},
        {"-u in a sh -c command",
         "sh -c 'curl -s -u ops:CmdPass3333 https://h/x'",
         {},
         {},
         "CmdPass3333"},
        {"mysql -pSECRET",
         "mysql",
         {"-h", "db.local", "-uroot", "-pMyPass3434", "app"},
         {},
         "MyPass3434"},
        // Names in other spellings, and values in other places than right after their name.
        {"/password:VALUE, a Windows switch",
         "tool.exe",
         {"/user:ops", "/password:WinPass4141"},
         {},
         "WinPass4141"},
        {"/p:VALUE", "deploy.exe", {"/p:WinP4242xyz"}, {}, "WinP4242xyz"},
        {"/password: in a cmd /c snippet",
         "cmd",
         {"/c", "tool.exe /user:ops /password:CmdWin4343"},
         {},
         "CmdWin4343"},
        {"--pw VALUE, short", "srv", {"--pw", "Zq9!"}, {}, "Zq9!"},
        {"--pw=VALUE, short", "srv", {"--pw=Pj5!"}, {}, "Pj5!"},
        {"-pw VALUE, short", "plink", {"-pw", "Pl4!"}, {}, "Pl4!"},
        {"--otp VALUE, short", "srv", {"--otp", "Ot7!x"}, {}, "Ot7!x"},
        {"--env NAME VALUE", "mcp-proxy", {"--env", "API_KEY", "EnvSep4545"}, {}, "EnvSep4545"},
        {"-e NAME VALUE", "mcp-proxy", {"-e", "GITHUB_TOKEN", "EnvSep4646"}, {}, "EnvSep4646"},
        {"--env=NAME VALUE",
         "mcp-proxy",
         {"--env=SLACK_BOT_TOKEN", "EnvSep4747"},
         {},
         "EnvSep4747"},
        {"--token -- VALUE", "srv", {"--token", "--", "Dd4848x"}, {}, "Dd4848x"},
        {"JSON env map in an argument",
         "srv",
         {"--config", R"({"env":{"ACME_ORG":"JsonEnv5252"}})"},
         {},
         "JsonEnv5252"},
        {"percent-encoded query name in url",
         {},
         {},
         "https://h.example/mcp?to%6Ben=PctName5353",
         "PctName5353"},
        {"percent-encoded query name in an argument",
         "srv",
         {"https://h.example/x?api%5Fkey=PctArg5454"},
         {},
         "PctArg5454"},
        {"percent-encoded fragment name",
         "srv",
         {"https://h.example/cb#access%5Ftoken=PctFrag5656"},
         {},
         "PctFrag5656"},
        {"percent-encoded query value",
         {},
         {},
         "https://h.example/x?h=Bearer%20PctBear5757",
         "PctBear5757"},
        {"plus-encoded query value",
         "srv",
         {"https://h.example/x?h=Bearer+PlusBear5858"},
         {},
         "PlusBear5858"},
        {"percent-encoded token prefix",
         "srv",
         {"https://h.example/x?state=sk%2Dproj%2DShortKey5959abcd"},
         {},
         "ShortKey5959abcd"},
        {"url password holding a space in an argument",
         "srv",
         {"https://app:SpcPw6060 x@db.example/db"},
         {},
         "SpcPw6060"},
        {"url password holding a space in a snippet",
         "sh",
         {"-c", "psql 'postgres://app:SpcPw6161 x@db.example/db' -c 'select 1'"},
         {},
         "SpcPw6161"},
        {"url password holding #", {}, {}, "https://app:HashPw6262#x@db.example/", "HashPw6262"},
        {"url password holding # in an argument",
         "srv",
         {"https://app:HashPw6363#x@db.example/db"},
         {},
         "HashPw6363"},
        {"url password holding ?", {}, {}, "https://app:QPw6464?x@db.example/", "QPw6464"},
        // Names of credentials in their short spellings, with values too short and plain
        // to read as credentials themselves.
        {"--jwt VALUE", "srv", {"--jwt", "Jq4Lz8Rw2Tn6Vb1X"}, {}, "Jq4Lz8Rw2Tn6Vb1X"},
        {"--hmac VALUE", "srv", {"--hmac", "Hm3Kd7Qp1Zx5Wc9R"}, {}, "Hm3Kd7Qp1Zx5Wc9R"},
        {"?hmac= in an argument",
         "srv",
         {"https://h.example/hook?hmac=Hq8Lm2Np6Rt4Vx0Z&ts=1"},
         {},
         "Hq8Lm2Np6Rt4Vx0Z"},
        {"?hmac= in url",
         {},
         {},
         "https://h.example/mcp?hmac=Hu5Kw9Ly3Mz7Nb1C",
         "Hu5Kw9Ly3Mz7Nb1C"},
        {"--dsn VALUE", "srv", {"--dsn", "Ds7Fg2Hj6Kl1Mn5P"}, {}, "Ds7Fg2Hj6Kl1Mn5P"},
        {"--header NAME VALUE",
         "npx",
         {"mcp-remote", "--header", "X-Api-Key", "Xh4Jk8Lm2Np6Qr0S"},
         {},
         "Xh4Jk8Lm2Np6Qr0S"},
        {"-H NAME Bearer VALUE",
         "npx",
         {"mcp-remote", "-H", "Authorization", "Bearer", "Ab3Cd7Ef1Gh5Ij9K"},
         {},
         "Ab3Cd7Ef1Gh5Ij9K"},
        {"JSON-ish member in an argument",
         "srv",
         {"--data={\"sessionSecret\":\"Ss2Tt6Uu0Vv4Ww8X\",\"port\":8080"},
         {},
         "Ss2Tt6Uu0Vv4Ww8X"},
        {"url password holding ; in an argument",
         "srv",
         {"postgres://app:SemiPw6565;x@db.example/db"},
         {},
         "SemiPw6565"},
        // The credential after a scheme word, in each spelling a header takes, the scheme
        // joined to its name or given apart, the credential joined or in the next argument.
        {"NAME=Bearer VALUE", "srv", {"Authorization=Bearer SchemeEq7101"}, {}, "SchemeEq7101"},
        {"NAME=Basic VALUE",
         "srv",
         {"Authorization=Basic U2NoQmFzaWM3MTAy"},
         {},
         "U2NoQmFzaWM3MTAy"},
        {"NAME=Token, then VALUE",
         "srv",
         {"GITLAB_AUTH=Token", "SchemeTok7103"},
         {},
         "SchemeTok7103"},
        {"NAME: Token, then VALUE",
         "srv",
         {"Authorization: Token", "SchemeCol7104"},
         {},
         "SchemeCol7104"},
        {"NAME: Digest split over arguments",
         "srv",
         {"Authorization:", "Digest", "username=\"u\",", "response=\"SchemeDig7105\""},
         {},
         "SchemeDig7105"},
        {"--header NAME=Bearer, then VALUE",
         "npx",
         {"mcp-remote", "--header", "Authorization=Bearer", "SchemeHdr7106"},
         {},
         "SchemeHdr7106"},
        {"--header=NAME: Token, then VALUE",
         "npx",
         {"mcp-remote", "--header=X-Auth: Token", "SchemeHdr7107"},
         {},
         "SchemeHdr7107"},
        {"-e NAME=Bearer, then VALUE",
         "docker",
         {"run", "-e", "AUTH=Bearer", "SchemeEnv7108"},
         {},
         "SchemeEnv7108"},
        {"--auth=Token VALUE", "srv", {"--auth=Token SchemeFlag7109"}, {}, "SchemeFlag7109"},
        {"X-Custom=Bearer, then VALUE",
         "srv",
         {"X-Custom=Bearer", "SchemeAny7110"},
         {},
         "SchemeAny7110"},
        {"{NAME: Bearer VALUE} in an argument",
         "srv",
         {"{Authorization: Bearer SchemeObj7111, port: 1}"},
         {},
         "SchemeObj7111"},
        {"loose object quoting nothing",
         "srv",
         {"--config={apiKey: LooseKey7114, region: eu}"},
         {},
         "LooseKey7114"},
        {"user alone in a url",
         {},
         {},
         "https://SchemeUser7112@mcp.example.com/mcp",
         "SchemeUser7112"},
        {"user alone in an argument url",
         "npx",
         {"mcp-remote", "https://SchemeUser7113@h/mcp"},
         {},
         "SchemeUser7113"},
        // A credential's name gives its whole value, and a lone user is a token in any scheme.
        {"--auth-header VALUE", "srv", {"--auth-header", "AuthHdr8101xq"}, {}, "AuthHdr8101xq"},
        {"curl -b VALUE",
         "curl",
         {"-s", "-b", "CurlCookie8102", "https://h/x"},
         {},
         "CurlCookie8102"},
        {"curl -b in a sh -c snippet",
         "sh",
         {"-c", "curl -b CurlCookie8103 https://h/x"},
         {},
         "CurlCookie8103"},
        {"Authorization: Bot VALUE in a snippet",
         "sh",
         {"-c", "curl -H 'Authorization: Bot SnipBot8104' https://h/x"},
         {},
         "SnipBot8104"},
        {"NAME=VALUE of spaces in a snippet",
         "bash",
         {"-lc", "export AUTH='Splunk SnipSplunk8105' && node s.js"},
         {},
         "SnipSplunk8105"},
    };
    return forms;
}

// The forms above, and each scheme word a service asks for, joined to the credential in one
// argument or as a header's value, and a token as a URL's lone user in schemes beside the web's.
const std::vector<SecretForm>& secret_forms() {
    static const std::vector<SecretForm> forms = [] {
        std::vector<SecretForm> list = written_forms();
        int n = 0;
        const auto secret = [&](const char* kind) { return kind + std::to_string(8210 + n++); };
        for (const char* scheme :
             {"Bot", "SSWS", "Splunk", "Key", "sso-key", "Api-Token", "OAuth2", "Client-ID",
              "GenieKey", "Zoho-oauthtoken", "Klaviyo-API-Key", "Bearer:"}) {
            const std::string joined = secret("SchemeAny");
            list.push_back({"Authorization=<scheme> VALUE",
                            "srv",
                            {std::string("Authorization=") + scheme + " " + joined},
                            {},
                            joined});
            const std::string header = secret("SchemeHdr");
            list.push_back(
                {"--header Authorization: <scheme> VALUE",
                 "npx",
                 {"mcp-remote", "--header", std::string("Authorization: ") + scheme + " " + header},
                 {},
                 header});
        }
        for (const char* scheme :
             {"wss", "ws", "redis", "rediss", "amqp", "mongodb+srv", "ftp", "sftp", "mqtt"}) {
            const std::string url = secret("UrlUser");
            list.push_back({"lone user in url",
                            {},
                            {},
                            std::string(scheme) + "://" + url + "@h.example:1/x",
                            url});
            const std::string arg = secret("UrlUser");
            list.push_back(
                {"lone user in a sh -c snippet",
                 "sh",
                 {"-c", std::string("relay --to ") + scheme + "://" + arg + "@h.example/x"},
                 {},
                 arg});
        }
        return list;
    }();
    return forms;
}

std::string server_name(std::size_t i) {
    return "f" + std::to_string(100 + i);
}

// TOML basic strings take JSON's escapes for this ASCII text.
std::string toml_string(const std::string& s) {
    return nlohmann::json(s).dump();
}

void write_claude(const ToolsHome& h) {
    nlohmann::json servers = nlohmann::json::object();
    const auto& forms = secret_forms();
    for (std::size_t i = 0; i < forms.size(); ++i) {
        nlohmann::json s = nlohmann::json::object();
        if (forms[i].command) s["command"] = *forms[i].command;
        if (!forms[i].args.empty()) s["args"] = forms[i].args;
        if (forms[i].url) s["url"] = *forms[i].url;
        servers[server_name(i)] = s;
    }
    ToolsHome::write(h.claude_json(), nlohmann::json{{"mcpServers", servers}}.dump(2));
}

void write_codex(const ToolsHome& h) {
    std::string text = "model = \"x\"\n";
    const auto& forms = secret_forms();
    for (std::size_t i = 0; i < forms.size(); ++i) {
        text += "\n[mcp_servers." + server_name(i) + "]\n";
        if (forms[i].command) text += "command = " + toml_string(*forms[i].command) + "\n";
        if (!forms[i].args.empty()) {
            text += "args = [";
            for (std::size_t a = 0; a < forms[i].args.size(); ++a)
                text += (a ? ", " : "") + toml_string(forms[i].args[a]);
            text += "]\n";
        }
        if (forms[i].url) text += "url = " + toml_string(*forms[i].url) + "\n";
    }
    ToolsHome::write(h.codex_toml(), text);
}

// Where in an answer a text shows up, as JSON pointers: the message of a failing case.
void find_in(const nlohmann::json& v, const std::string& needle, const std::string& at,
             std::vector<std::string>& out) {
    if (v.is_string()) {
        if (v.get<std::string>().find(needle) != std::string::npos) out.push_back(at);
    } else if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it)
            find_in(it.value(), needle, at + "/" + it.key(), out);
    } else if (v.is_array()) {
        for (std::size_t i = 0; i < v.size(); ++i)
            find_in(v[i], needle, at + "/" + std::to_string(i), out);
    }
}

std::string places(const std::string& answer, const std::string& secret) {
    std::vector<std::string> at;
    find_in(nlohmann::json::parse(answer), secret, "", at);
    std::string out;
    for (const auto& p : at) out += " " + p;
    return out;
}

template <typename T>
std::string answer_text(const T& record) {
    std::string out;
    util::json::Writer w(out);
    write_json(w, record);
    return out;
}

// Every edit the preview shows a command line for: a put of the same definition (its
// `before` from the file, its `after` from the request) on each stdio server.
std::vector<mw::McpEdit> same_puts(const char* agent) {
    std::vector<mw::McpEdit> edits;
    const auto& forms = secret_forms();
    for (std::size_t i = 0; i < forms.size(); ++i) {
        if (forms[i].url) continue;
        mw::McpServerInput def;
        def.command = forms[i].command;
        def.args = forms[i].args;
        edits.push_back(mw::McpEdit{agent, server_name(i), mw::McpOp::put, def});
    }
    return edits;
}

TEST(McpSecrets, NoFormReachesTheScanOrThePreview) {
    for (const char* agent : {"claude", "codex"}) {
        ToolsHome h;
        if (std::string_view(agent) == "claude")
            write_claude(h);
        else
            write_codex(h);
        auto scan = tools::mcp::tools_scan_mcp(std::nullopt);
        ASSERT_TRUE(scan) << scan.error();
        ASSERT_EQ(scan->servers.size(), secret_forms().size()) << agent;
        const std::string scanned = answer_text(*scan);
        auto preview = mw::tools_apply_mcp(same_puts(agent), std::nullopt, true, {});
        ASSERT_TRUE(preview) << preview.error();
        ASSERT_FALSE(preview->steps.empty());
        ASSERT_TRUE(preview->steps[0].before);
        const std::string previewed = answer_text(*preview);
        for (const SecretForm& f : secret_forms()) {
            EXPECT_EQ(scanned.find(f.secret), std::string::npos)
                << agent << ", " << f.form << ": scan" << places(scanned, f.secret);
            EXPECT_EQ(previewed.find(f.secret), std::string::npos)
                << agent << ", " << f.form << ": preview" << places(previewed, f.secret);
        }
        // Masks are for the answers: the file the apply writes keeps every secret as given.
        auto applied = mw::tools_apply_mcp(same_puts(agent), std::nullopt, false, preview->stamps);
        ASSERT_TRUE(applied) << applied.error();
        ASSERT_FALSE(applied->failed);
        const std::string written =
            ToolsHome::read(std::string_view(agent) == "claude" ? h.claude_json() : h.codex_toml());
        for (const SecretForm& f : secret_forms())
            EXPECT_NE(written.find(f.secret), std::string::npos) << agent << ", " << f.form;
    }
}

// A scheme word before a credential is no mask of its own: whatever spelling carries the
// header, the credential after it goes, and Digest's parameters go while they run on with
// ",". Each of the usual scheme words is read so; only "Bearer" says it after any name.
TEST(McpSecrets, CredentialsAfterSchemeWords) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> shown;
    } cases[] = {
        {{"Authorization=Bearer t0k"}, {"Authorization=" + B}},
        {{"Authorization=Bearer", "t0k", "--port", "1"}, {"Authorization=" + B, B, "--port", "1"}},
        {{"Authorization:", "Token", "t0k"}, {"Authorization:", B, B}},
        {{"Authorization: Token", "t0k"}, {"Authorization: " + B, B}},
        {{"--header", "Authorization: Basic", "dTpw"}, {"--header", "Authorization: " + B, B}},
        {{"--header", "Authorization=Digest", "username=\"u\",", "response=\"r\"", "https://h"},
         {"--header", "Authorization=" + B, B, B, "https://h"}},
        {{"-H", "X-Custom:Negotiate", "YII"}, {"-H", "X-Custom:" + B, B}},
        {{"--env=AUTH=Bearer", "t0k"}, {"--env=AUTH=" + B, B}},
        {{"--token=Bearer", "t0k"}, {"--token=" + B, B}},
        {{"X-Custom=Bearer", "t0k"}, {"X-Custom=Bearer", B}},
        {{R"({Authorization: Token t0k, "port": 1})"},
         {R"({Authorization: )" + B + R"(, "port": 1})"}},
        {{"{Authorization: Token t0k, port: 1}"}, {"{Authorization: " + B + ", port: 1}"}},
        // A scheme word as an ordinary value leaves the next word alone.
        {{"--mode=Basic", "file.txt", "--kind", "token", "x"},
         {"--mode=Basic", "file.txt", "--kind", "token", "x"}},
        // A scheme word that is the whole value hides nothing after it: a flag, or the
        // program a variable is set for.
        {{"env", "AUTH=basic", "node", "server.js"}, {"env", "AUTH=" + B, "node", "server.js"}},
        {{"--auth=jwt", "--port", "8080"}, {"--auth=" + B, "--port", "8080"}},
        {{"--auth-method", "bearer", "--model", "X"}, {"--auth-method", "bearer", "--model", "X"}},
        {{"sh", "-c", "AUTH=basic node server.js --port 8080"},
         {"sh", "-c", "AUTH=" + B + " node server.js --port 8080"}},
        {{"bash", "-lc", "relay --opts {token: t0k, port: 1}"},
         {"bash", "-lc", "relay --opts {token: " + B + ", port: 1}"}},
        // The value a name is given in one word is all of it, whatever its first word.
        {{"Authorization=Zoho-oauthtoken t0k", "--port", "1"},
         {"Authorization=" + B, "--port", "1"}},
        {{"{Authorization: GenieKey t0k, port: 1}"}, {"{Authorization: " + B + ", port: 1}"}},
        {{"--auth-header", "Bot t0k", "-b", "x"}, {"--auth-header", B, "-b", "x"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tools::mcp::mask_command("srv", c.args).args, c.shown) << c.args[0];
    for (const char* scheme : {"Bearer", "Basic", "Token", "Digest", "Negotiate", "NTLM", "DPoP",
                               "OAuth", "ApiKey", "JWT", "AWS4-HMAC-SHA256"}) {
        const std::vector<std::string> joined{std::string("Authorization=") + scheme + " c0de"};
        const std::vector<std::string> split{std::string("Authorization=") + scheme, "c0de"};
        EXPECT_EQ(tools::mcp::mask_command("srv", joined).args,
                  std::vector<std::string>{"Authorization=" + B})
            << scheme;
        EXPECT_EQ(tools::mcp::mask_command("srv", split).args,
                  (std::vector<std::string>{"Authorization=" + B, B}))
            << scheme;
    }
}

// A URL is shown with what it holds, no more: a password only where it has one, its user
// alone masked where that user is a web address's credential.
TEST(McpSecrets, UrlsShowOnlyWhatTheyHold) {
    struct Case {
        const char* url;
        std::string shown;
    } cases[] = {
        {"https://t0k@h/mcp", "https://" + B + "@h/mcp"},
        {"HTTP://t0k@h:8080/mcp?x=1", "HTTP://" + B + "@h:8080/mcp?x=1"},
        {"https://u:p@h/mcp", "https://u:" + B + "@h/mcp"},
        {"https://u:@h/mcp", "https://u:@h/mcp"},
        {"https://:p@h/mcp", "https://:" + B + "@h/mcp"},
        {"https://@h/mcp", "https://@h/mcp"},
        {"https://h/mcp", "https://h/mcp"},
        {"ssh://git@h/r", "ssh://git@h/r"},
        {"postgres://app@db/x", "postgres://app@db/x"},
        {"postgres://app:p@db/x", "postgres://app:" + B + "@db/x"},
        // A lone user that is no plain name is a token, whatever the scheme; a name stays.
        {"wss://t0k@h/ws", "wss://" + B + "@h/ws"},
        {"redis://TOKEN@h:6379/0", "redis://" + B + "@h:6379/0"},
        {"mongodb+srv://dXNlcg%3D%3D@c.example/db", "mongodb+srv://" + B + "@c.example/db"},
        {"ftp://anonymous@h/pub", "ftp://anonymous@h/pub"},
        {"sftp://ec2-user@h/x", "sftp://ec2-user@h/x"},
        {"amqp://John.Smith@h/vhost", "amqp://John.Smith@h/vhost"},
        {"git+https://t0k@github.com/o/r", "git+https://" + B + "@github.com/o/r"},
        {"git+https://github.com/o/r@v1", "git+https://github.com/o/r@v1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tools::mcp::mask_url(c.url), c.shown) << c.url;
        EXPECT_EQ(tools::mcp::mask_command("srv", {std::string("--url=") + c.url}).args,
                  std::vector<std::string>{"--url=" + c.shown})
            << c.url;
    }
}

// Where a word is partly a secret, only that part goes; the rest of the line stays as written.
TEST(McpSecrets, OnlyTheSecretPartOfAWordIsMasked) {
    struct Case {
        std::optional<std::string> command;
        std::vector<std::string> args;
        std::optional<std::string> command_shown;
        std::vector<std::string> args_shown;
    } cases[] = {
        {"mysql",
         {"-h", "db.local", "-uroot", "-pMyPass", "app"},
         "mysql",
         {"-h", "db.local", "-uroot", "-p" + B, "app"}},
        {"curl",
         {"-u", "admin:pw", "--user=ops:pw2", "https://h/x"},
         "curl",
         {"-u", "admin:" + B, "--user=ops:" + B, "https://h/x"}},
        {"sh",
         {"-c", "curl -sH 'Authorization: Bearer abc' https://h/x | node relay.js"},
         "sh",
         {"-c", "curl -sH 'Authorization: " + B + "' https://h/x | node relay.js"}},
        {"bash -lc \"export GITHUB_TOKEN=\\\"x1\\\" && npx -y server-github\"",
         {},
         "bash -lc \"export GITHUB_TOKEN=" + B + " && npx -y server-github\"",
         {}},
        {"srv",
         {"--api-key x1", "--header X-Api-Key: k2", "--token\tt3"},
         "srv",
         {"--api-key " + B, "--header X-Api-Key: " + B, "--token\t" + B}},
        {"srv",
         {"--config", R"({"server":{"port":8080,"apiKey":"k"},"args":["--token","t"]})"},
         "srv",
         {"--config",
          R"({"server":{"port":8080,"apiKey":")" + B + R"("},"args":["--token",")" + B + R"("]})"}},
        {"notify",
         {"https://hooks.slack.com/services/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",
          "https://h/cb?state=1#access_token=x&expires_in=3600", "https://h/cb?code=c&state=s",
          "https://admin:Sl/ash@db.example/x"},
         "notify",
         {"https://hooks.slack.com/services/T0ABC1234/B0DEF5678/" + B,
          "https://h/cb?state=1#access_token=" + B + "&expires_in=3600",
          "https://h/cb?code=" + B + "&state=s", "https://admin:" + B + "@db.example/x"}},
        // A name as written stays, whatever its spelling; what it names goes, wherever it
        // stands. "--pwd" is a password's name to database clients: a folder given to it goes.
        {"tool.exe",
         {"/user:ops", "/password:pw", "/p:pw", "--pw", "x", "--token", "--", "t", "--env",
          "API_KEY", "v", "--pwd", "/home/x", "https://h/x?to%6Ben=t&page=2",
          "https://h/x?h=Bearer+t0k&page=2", "https://app:pa ss@db/x", "https://app:pa#ss@db/x",
          "postgres://app:pa;ss@db/x;a=b"},
         "tool.exe",
         {"/user:ops", "/password:" + B, "/p:" + B, "--pw", B, "--token", "--", B, "--env",
          "API_KEY", B, "--pwd", B, "https://h/x?to%6Ben=" + B + "&page=2",
          "https://h/x?h=" + B + "&page=2", "https://app:" + B + "@db/x",
          "https://app:" + B + "@db/x", "postgres://app:" + B + "@db/x;a=b"}},
        {"sh",
         {"-c", "psql 'postgres://app:pa ss@db/x' -c 'select 1'", "--url=https://app:pa ss@db/x",
          "--config", R"({"env":{"ACME_ORG":"x","n":1},"port":8080})"},
         "sh",
         {"-c", "psql postgres://app:" + B + "@db/x -c 'select 1'",
          "--url=https://app:" + B + "@db/x", "--config",
          R"({"env":{"ACME_ORG":")" + B + R"(","n":")" + B + R"("},"port":8080})"}},
        // A full commit digest cannot be told from a 40-digit token, so it goes too; a short
        // one stays.
        {"git-mcp",
         {"--rev", "3f2a9c1e8b7d6f5a4c3b2e1d0f9a8b7c6d5e4f3a", "--base", "3f2a9c1"},
         "git-mcp",
         {"--rev", B, "--base", "3f2a9c1"}},
    };
    for (const auto& c : cases) {
        const auto shown = tools::mcp::mask_command(c.command, c.args);
        EXPECT_EQ(shown.command, c.command_shown) << c.command.value_or("(none)");
        EXPECT_EQ(shown.args, c.args_shown) << c.command.value_or("(none)");
    }
}

// What the masks must leave alone: package names, paths, switches, ports, user names.
TEST(McpSecrets, OrdinaryArgumentsStayVisible) {
    struct Case {
        std::optional<std::string> command;
        std::vector<std::string> args;
        std::optional<std::string> command_shown;
        std::vector<std::string> args_shown;
    } cases[] = {
        {"npx",
         {"-y", "@modelcontextprotocol/server-filesystem", "/home/u/projects", "--port", "8080",
          "--verbose", "localhost:5432", "mcp-server@1.2.3", "NODE_ENV=production"},
         "npx",
         {"-y", "@modelcontextprotocol/server-filesystem", "/home/u/projects", "--port", "8080",
          "--verbose", "localhost:5432", "mcp-server@1.2.3", "NODE_ENV=production"}},
        // -p is a port, a path or a package as often as a password.
        {"docker",
         {"run", "-p", "127.0.0.1:8080:80", "-e", "DEBUG"},
         "docker",
         {"run", "-p", "127.0.0.1:8080:80", "-e", "DEBUG"}},
        {"npx", {"-p", "typescript", "tsc"}, "npx", {"-p", "typescript", "tsc"}},
        {"srv",
         {"-p", "./data", "--key-file", "/etc/k.pem", "risk-assessment-tool"},
         "srv",
         {"-p", "./data", "--key-file", "/etc/k.pem", "risk-assessment-tool"}},
        // A user beside a password stays unless it reads as a token; a web address's user
        // alone is its credential, another scheme's user alone is a name. No password is
        // shown where the address has none.
        {"/usr/local/bin/uvx  --from",
         {"https://git:pw@github.com/o/r", "https://oauth2:pw@gitlab.example/x",
          "https://ghp_AAAAbbbbCCCCdddd1111:pw@github.com/o/r", "https://sk-short@h/",
          "ssh://git@github.com/o/r", "git+ssh://deploy@h/x"},
         "/usr/local/bin/uvx  --from",
         {"https://git:" + B + "@github.com/o/r", "https://oauth2:" + B + "@gitlab.example/x",
          "https://" + B + ":" + B + "@github.com/o/r", "https://" + B + "@h/",
          "ssh://git@github.com/o/r", "git+ssh://deploy@h/x"}},
        {std::nullopt,
         {"--header", "Content-Type: application/json", "--api-key", "v", "Bearer"},
         std::nullopt,
         {"--header", "Content-Type: " + B, "--api-key", B, "Bearer"}},
        {"env DEBUG=1 node", {"server.js"}, "env DEBUG=" + B + " node", {"server.js"}},
        // Only a whole last word of a name marks a secret: these end in "pat", "key" and
        // "pass" without being one.
        {"srv",
         {"--compat", "v1", "--monkey", "on", "--bypass", "cache"},
         "srv",
         {"--compat", "v1", "--monkey", "on", "--bypass", "cache"}},
        // Long names, versions, dates, regions and hosts do not read as credentials.
        {"npx",
         {"-y", "@modelcontextprotocol/server-sequential-thinking@2025.7.1", "--model",
          "claude-3-5-sonnet-20241022", "--region", "us-east-1", "--since", "2024-11-05T12:00:00Z",
          "--name", "ModelContextProtocol", "--db",
          "storageaccount01prod.blob.core.windows.net:443", "--client", "OAuth2ClientCredentials"},
         "npx",
         {"-y", "@modelcontextprotocol/server-sequential-thinking@2025.7.1", "--model",
          "claude-3-5-sonnet-20241022", "--region", "us-east-1", "--since", "2024-11-05T12:00:00Z",
          "--name", "ModelContextProtocol", "--db",
          "storageaccount01prod.blob.core.windows.net:443", "--client", "OAuth2ClientCredentials"}},
        // Single-dash long flags, -u as a switch or a user and group, a path of any shape.
        {"uvx",
         {"--from", "git+https://github.com/o/r@v1.2.3", "mcp-server-git", "-port", "8080", "-path",
          "/srv/data", "-profile", "dev", "-u", "server.py", "-u", "1000:1000", "-u",
          "https://h/sse", "/nix/store/0c7c2h9v8kzk8yq4h3mf3bcl1x5g2rj7-nodejs-20/bin/node"},
         "uvx",
         {"--from", "git+https://github.com/o/r@v1.2.3", "mcp-server-git", "-port", "8080", "-path",
          "/srv/data", "-profile", "dev", "-u", "server.py", "-u", "1000:1000", "-u",
          "https://h/sse", "/nix/store/0c7c2h9v8kzk8yq4h3mf3bcl1x5g2rj7-nodejs-20/bin/node"}},
        // Look-alikes of secrets' names and places: a path given to a name that says where a
        // secret is kept, a variable named alone without a secret, the image after a variable
        // a container takes from the host, build properties and switches, escapes that hide
        // nothing.
        {"docker",
         {"run", "-i", "--rm", "-e", "GITHUB_PERSONAL_ACCESS_TOKEN",
          "ghcr.io/github/github-mcp-server", "--env", "production"},
         "docker",
         {"run", "-i", "--rm", "-e", "GITHUB_PERSONAL_ACCESS_TOKEN",
          "ghcr.io/github/github-mcp-server", "--env", "production"}},
        {"srv",
         {"--token-file", "/run/secrets/gh", "--password-file=./pw.txt", "--env", "production",
          "--output", "out.json", "--top", "5", R"({"tokenFile":"/run/t","env":"dev"})"},
         "srv",
         {"--token-file", "/run/secrets/gh", "--password-file=./pw.txt", "--env", "production",
          "--output", "out.json", "--top", "5", R"({"tokenFile":"/run/t","env":"dev"})"}},
        {"msbuild",
         {"/p:Configuration=Release", "/p:8080", "/t:Build", "/v:minimal", "/usr/share/x:y",
          "https://h.example/search?q=a%20b+c&page=2#top", "https://h.example/cb?next=%2Fhome"},
         "msbuild",
         {"/p:Configuration=Release", "/p:8080", "/t:Build", "/v:minimal", "/usr/share/x:y",
          "https://h.example/search?q=a%20b+c&page=2#top", "https://h.example/cb?next=%2Fhome"}},
        // Snippets, JSON and URLs without a secret are shown exactly as written.
        {"sh -c 'cd /srv/app && exec node server.js --port 8080'",
         {R"({ "port": 8080, "root": "/srv" })", "https://h.example/docs#section-2",
          "http://localhost:3000/@modelcontextprotocol/x", "https://h/p?x=1#f"},
         "sh -c 'cd /srv/app && exec node server.js --port 8080'",
         {R"({ "port": 8080, "root": "/srv" })", "https://h.example/docs#section-2",
          "http://localhost:3000/@modelcontextprotocol/x", "https://h/p?x=1#f"}},
    };
    for (const auto& c : cases) {
        const auto shown = tools::mcp::mask_command(c.command, c.args);
        EXPECT_EQ(shown.command, c.command_shown) << c.command.value_or("(none)");
        EXPECT_EQ(shown.args, c.args_shown) << c.command.value_or("(none)");
    }
}

// A name is read by its words, in any case and with any joins: one whose words end in a
// credential's name hides its value in every place a value follows a name; a credential's
// name inside another word, or before the word that says what the name holds, hides nothing.
TEST(McpSecrets, NamesAreReadByTheirWords) {
    // Sixteen random characters: too short to read as a credential on their own.
    const std::string v = "Q7fLk2Zp9XwR4tVm";
    // Every form a name and its value take on a command line, the value given.
    const auto written = [](const std::string& name, const std::string& value) {
        return std::vector<std::string>{"--" + name,
                                        value,
                                        "--" + name + "=" + value,
                                        name + "=" + value,
                                        "https://h.example/x?" + name + "=" + value + "&page=2",
                                        R"({"n":1,")" + name + R"(":")" + value + R"("})",
                                        R"(")" + name + R"(":")" + value + R"(")"};
    };
    const auto forms = [&](const std::string& name) { return written(name, v); };
    const auto hidden = [&](const std::string& name) { return written(name, B); };
    for (const char* name : {"jwt",
                             "hmac",
                             "dsn",
                             "otp",
                             "mfa",
                             "2fa",
                             "totp",
                             "pin",
                             "passwd",
                             "pwd",
                             "pass",
                             "passphrase",
                             "pass.phrase",
                             "apikey",
                             "api_key",
                             "api-key",
                             "x-api-key",
                             "X-API-KEY",
                             "secret",
                             "token",
                             "access_token",
                             "refresh_token",
                             "refreshToken",
                             "bearer",
                             "auth",
                             "authorization",
                             "cookie",
                             "session",
                             "sessionid",
                             "session_id",
                             "sessId",
                             "sid",
                             "sig",
                             "signature",
                             "X-Hub-Signature-256",
                             "credential",
                             "credentials",
                             "creds",
                             "private_key",
                             "privkey",
                             "client_secret",
                             "clientSecret",
                             "conn",
                             "connection_string",
                             "connectionString",
                             "connstr",
                             "conn_str",
                             "database_url",
                             "DATABASE_URL",
                             "db_url",
                             "dbUri",
                             "salt",
                             "JWT_SECRET",
                             "SENTRY_DSN",
                             "sentryDsn",
                             "mfaCode",
                             "one-time-code",
                             "totp.code",
                             "hmac-sha256",
                             "SECRET_KEY_BASE",
                             "token2",
                             "session.secret",
                             "dbPassword",
                             "webhookSecret",
                             "signingKey",
                             "xApiKey",
                             "AUTH_TOKEN_VALUE",
                             "basicAuth",
                             "Pin-Code",
                             "otpCode",
                             "tfa",
                             "user_pass",
                             "adminPw",
                             "totp-seed",
                             "mongo_uri",
                             "REDIS_URL",
                             "PHPSESSID",
                             "connect.sid",
                             "authKey",
                             "aws-secret-access-key"})
        EXPECT_EQ(tools::mcp::mask_command("srv", forms(name)).args, hidden(name)) << name;
    for (const char* name : {"keyboard",     "monkey",       "passthrough",
                             "pass-through", "tokenizer",    "tokenizer-path",
                             "author",       "authority",    "oauth",
                             "signal",       "session-name", "sessionName",
                             "sessions-dir", "model",        "port",
                             "max-tokens",   "maxTokens",    "auth-type",
                             "token-url",    "pin-memory",   "spin",
                             "keyspace",     "key-size",     "signature-version",
                             "compat",       "bypass",       "compass",
                             "secretary",    "turkey",       "passes",
                             "pinned",       "codec",        "connections",
                             "saltstack",    "sort-key",     "public_key",
                             "partitionKey", "no-auth",      "disable-cookies",
                             "sidebar",      "code-dir",     "source-code",
                             "keystore",     "sig-figs",     "tokens"})
        EXPECT_EQ(tools::mcp::mask_command("srv", forms(name)).args, forms(name)) << name;
}

// A header's value never shows, however the header is given; its name always does. So do
// the members of JSON that does not parse, or of a script's object, given in an argument.
TEST(McpSecrets, HeaderValuesAndLooseMembersAreHidden) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> shown;
    } cases[] = {
        {{"--header", "X-Api-Key", "Xk1"}, {"--header", "X-Api-Key", B}},
        {{"-H", "X-Session-Name", "docs", "--port", "8080"},
         {"-H", "X-Session-Name", B, "--port", "8080"}},
        {{"-H", "Authorization", "Bearer", "t0k", "--verbose"},
         {"-H", "Authorization", B, B, "--verbose"}},
        {{"-H", "Authorization", "Bearer t0k"}, {"-H", "Authorization", B}},
        {{"--header", "Cookie:", "sid=abc"}, {"--header", "Cookie:", B}},
        {{"--header", "X-Hmac: h1", "--header=Cookie: sid=abc"},
         {"--header", "X-Hmac: " + B, "--header=Cookie: " + B}},
        {{R"(--data={"apiKey":"k1","port":8080})"},
         {R"(--data={"apiKey":")" + B + R"(","port":8080})"}},
        {{R"({'password': 'p 1', 'user': 'me'})"},
         {R"({'password': ')" + B + R"(', 'user': 'me'})"}},
        {{R"({token: "t1", port: 1})"}, {R"({token: ")" + B + R"(", port: 1})"}},
        {{R"("jwt": "j1", "hmac": "h1")"}, {R"("jwt": ")" + B + R"(", "hmac": ")" + B + R"(")"}},
        {{R"({"dsn":"d1\"x","note":"it's")"}, {R"({"dsn":")" + B + R"(","note":"it's")"}},
        // Quotes that pair with nothing, and members that say nothing secret, stay as written.
        {{R"(it's "a" 'b: c')", R"({"model":"gpt-x","keyboard":"us")"},
         {R"(it's "a" 'b: c')", R"({"model":"gpt-x","keyboard":"us")"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tools::mcp::mask_command("srv", c.args).args, c.shown) << c.args[0];
}

// Pairs and colons are followed forward only: an argument of millions of them is one pass
// (a search from the start at each pair would never end), and its last pair still counts.
TEST(McpSecrets, LongChainsOfPairsAreOnePass) {
    std::string pairs;
    for (int i = 0; i < 1'000'000; ++i) pairs += "a:b=";
    const auto shown =
        tools::mcp::mask_command("srv", {pairs + "token=Chain1234", std::string(4'000'000, '=')});
    ASSERT_EQ(shown.args.size(), 2u);
    EXPECT_EQ(shown.args[0], pairs + "token=" + B);
    EXPECT_EQ(shown.args[1], std::string(4'000'000, '='));
}

// Words in words are followed as far as they go, never by more than a bounded number of
// passes: a snippet of 200,000 flags is split once, and JSON nested 200,000 deep is hidden
// whole rather than walked (a walk or a printer that recursed would run out of stack).
TEST(McpSecrets, HugeSnippetsAndDeepBracketsAreBounded) {
    std::string snippet;
    for (int i = 0; i < 200'000; ++i) snippet += "--token t ";
    const std::string deep =
        "{\"apiKey\":" + std::string(200'000, '[') + "\"k\"" + std::string(200'000, ']') + "}";
    const auto shown = tools::mcp::mask_command("sh", {"-c", snippet, deep});
    ASSERT_EQ(shown.args.size(), 3u);
    EXPECT_EQ(shown.args[1].find(" t "), std::string::npos);
    EXPECT_EQ(shown.args[1].size(), snippet.size() + 200'000 * (B.size() - 1));
    EXPECT_EQ(shown.args[2], B);
}

// Fingerprints are digests of the definitions as written: equal definitions agree, and
// two that differ only in a masked secret still conflict.
TEST(McpSecrets, FingerprintsAreDigestsThatStillTellDefinitionsApart) {
    ToolsHome h;
    ToolsHome::write(h.claude_json(), R"({"mcpServers":{
      "same":{"command":"npx","args":["--token","Tok1111aaaa"]},
      "differ":{"command":"npx","args":["--token","Tok1111aaaa"]},
      "remote":{"url":" https://u:UrlPw2222@h/mcp "}}})");
    ToolsHome::write(h.codex_toml(), R"([mcp_servers.same]
command = "npx"
args = ["--token", "Tok1111aaaa"]
[mcp_servers.differ]
command = "npx"
args = ["--token", "Tok2222bbbb"]
[mcp_servers.remote]
url = "https://u:UrlPw2222@h/mcp"
)");
    auto scan = tools::mcp::tools_scan_mcp(std::nullopt);
    ASSERT_TRUE(scan) << scan.error();
    ASSERT_EQ(scan->servers.size(), 3u);
    const auto& differ = scan->servers[0];
    const auto& remote = scan->servers[1];
    const auto& same = scan->servers[2];
    EXPECT_TRUE(differ.conflict);
    ASSERT_EQ(differ.fingerprints.size(), 2u);
    EXPECT_EQ(tools::mcp::mask_command(differ.defs[0].def.command, differ.defs[0].def.args).args,
              tools::mcp::mask_command(differ.defs[1].def.command, differ.defs[1].def.args).args);
    EXPECT_FALSE(same.conflict);
    EXPECT_EQ(same.fingerprints, std::vector<std::string>{tools::mcp::fingerprint_digest(
                                     "cmd\x1fnpx\x1f--token\x1fTok1111aaaa")});
    // URLs are compared without their surrounding spaces, as before.
    EXPECT_FALSE(remote.conflict);
    EXPECT_EQ(remote.fingerprints, std::vector<std::string>{tools::mcp::fingerprint_digest(
                                       "url\x1fhttps://u:UrlPw2222@h/mcp")});
    for (const auto& e : scan->servers)
        for (const auto& fp : e.fingerprints) {
            EXPECT_EQ(fp.size(), 64u);
            EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos) << fp;
        }
}

// The preview shows a secret masked, so a change of the secret alone leaves the shown
// command line as it was; the apply must still find the file changed, and apply an
// unchanged one.
TEST(McpSecrets, AChangedSecretMakesThePreviewStale) {
    ToolsHome h;
    const auto config = [](const char* token) {
        // Appended in steps: g++ 12 warns falsely on a chain of + over a literal here.
        std::string text = "[mcp_servers.s]\ncommand = \"npx\"\nargs = [\"--token\", \"";
        text += token;
        text += "\"]\n";
        return text;
    };
    ToolsHome::write(h.codex_toml(), config("Tok1111aaaa"));
    const std::vector<mw::McpEdit> edits{{"codex", "s", mw::McpOp::disable, std::nullopt}};
    auto preview = mw::tools_apply_mcp(edits, std::nullopt, true, {});
    ASSERT_TRUE(preview) << preview.error();
    EXPECT_EQ(preview->steps.at(0).before, "npx --token " + B);

    ToolsHome::write(h.codex_toml(), config("Tok2222bbbb"));
    auto again = mw::tools_apply_mcp(edits, std::nullopt, true, {});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->steps.at(0).before, preview->steps.at(0).before);
    EXPECT_EQ(mw::tools_apply_mcp(edits, std::nullopt, false, preview->stamps).error(),
              tools::transaction::stale_message);
    EXPECT_EQ(ToolsHome::read(h.codex_toml()), config("Tok2222bbbb"));

    auto applied = mw::tools_apply_mcp(edits, std::nullopt, false, again->stamps);
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_FALSE(applied->failed);
    EXPECT_NE(ToolsHome::read(h.codex_toml()).find("enabled = false"), std::string::npos);
}

// Masks are for the page alone: an edit beside a definition, of it, or of a server typed
// with secrets writes every secret as it stands or as it was typed, never a mask.
TEST(McpSecrets, EditsWriteSecretsNeverMasks) {
    ToolsHome h;
    const std::string claude =
        R"({"mcpServers":{"kept":{"command":"npx","args":["--jwt","Jq4Lz8Rw2Tn6Vb1X","-H","X-Api-Key","Xh4Jk8Lm2Np6Qr0S"],"env":{"DB_DSN":"Ds7Fg2Hj6Kl1Mn5P"},"headers":{"Cookie":"sid=Ck1"}}}})";
    const std::string codex =
        "[mcp_servers.s]\ncommand = \"npx\"\nargs = [\"--hmac\", \"Hm3Kd7Qp1Zx5Wc9R\"]\n";
    ToolsHome::write(h.claude_json(), claude);
    ToolsHome::write(h.codex_toml(), codex);
    mw::McpServerInput typed;
    typed.command = "srv";
    typed.args = {"--pin", "4821"};
    typed.env = {{"SESSION_SECRET", "Ss2Tt6Uu0Vv4Ww8X"}};
    const std::vector<mw::McpEdit> edits{{"claude", "added", mw::McpOp::put, typed},
                                         {"codex", "s", mw::McpOp::disable, std::nullopt}};
    auto preview = mw::tools_apply_mcp(edits, std::nullopt, true, {});
    ASSERT_TRUE(preview) << preview.error();
    ASSERT_EQ(preview->steps.size(), 2u);
    EXPECT_EQ(preview->steps[0].after, "srv --pin " + B + " [env: SESSION_SECRET]");
    EXPECT_EQ(preview->steps[1].before, "npx --hmac " + B);

    auto applied = mw::tools_apply_mcp(edits, std::nullopt, false, preview->stamps);
    ASSERT_TRUE(applied) << applied.error();
    ASSERT_FALSE(applied->failed);
    const std::string claude_now = ToolsHome::read(h.claude_json());
    const std::string codex_now = ToolsHome::read(h.codex_toml());
    for (const char* secret : {"Jq4Lz8Rw2Tn6Vb1X", "Xh4Jk8Lm2Np6Qr0S", "Ds7Fg2Hj6Kl1Mn5P",
                               "sid=Ck1", "\"4821\"", "Ss2Tt6Uu0Vv4Ww8X"})
        EXPECT_NE(claude_now.find(secret), std::string::npos) << secret;
    EXPECT_NE(codex_now.find("Hm3Kd7Qp1Zx5Wc9R"), std::string::npos);
    EXPECT_NE(codex_now.find("enabled = false"), std::string::npos);
    EXPECT_EQ(claude_now.find(B), std::string::npos);
    EXPECT_EQ(codex_now.find(B), std::string::npos);
}

}  // namespace
}  // namespace mcp_secrets
