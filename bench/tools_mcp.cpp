// The MCP scan and an MCP change on configuration files of real-world size: a ~10 MB
// ".claude.json" (2,000 projects) and a 1,000-server "config.toml".
//   scan:   tools_scan_mcp with a workspace beside a bare nlohmann + toml++ parse of the
//           same bytes (target: at most 3x)
//   change: preview + apply of one put beside write_file_durably of the same bytes
// A timed run (median of several), ratios printed beside their baselines.

#include <toml++/toml.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <vector>

#include "tools/mcp.hpp"
#include "tools/mcp_write.hpp"
#include "tools_config_gen.hpp"
#include "util/durable_file.hpp"

namespace fs = std::filesystem;

namespace {

double median_ms(int runs, const std::function<void()>& f) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        const auto a = std::chrono::steady_clock::now();
        f();
        t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a)
                        .count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

void write(const fs::path& p, const std::string& s) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << s;
}

}  // namespace

int main() {
    const fs::path home = bench_gen::scratch_tools_home("tools");
    const fs::path ws = home / "ws";

    const std::string claude = bench_gen::claude_json(2000, ws.string());
    const std::string codex = bench_gen::codex_toml(1000);
    write(home / ".claude.json", claude);
    write(home / ".codex" / "config.toml", codex);
    std::printf(".claude.json %.1f MB, config.toml %.1f KB\n", claude.size() / 1e6,
                codex.size() / 1e3);

    const double bare = median_ms(7, [&] {
        auto j = nlohmann::json::parse(claude);
        auto t = toml::parse(codex);
        (void)j;
        (void)t;
    });
    std::size_t servers = 0;
    const double scan = median_ms(7, [&] {
        auto s = tools::mcp::tools_scan_mcp(ws.string());
        servers = s ? s->summary.servers : 0;
    });
    std::printf("tools_scan_mcp (workspace)   %8.1f ms  (%zu servers)\n", scan, servers);
    std::printf("bare nlohmann + toml++ parse %8.1f ms\n", bare);
    std::printf("ratio %.2fx (target <= 3x)\n\n", scan / bare);

    namespace mw = tools::mcp_write;
    mw::McpEdit edit{"claude", "bench", mw::McpOp::put, mw::McpServerInput{}};
    edit.def->command = "node";
    int round = 0;
    const double change = median_ms(5, [&] {
        edit.def->args = {std::to_string(round++)};
        auto p = mw::tools_apply_mcp({edit}, std::nullopt, true, {});
        if (!p) std::abort();
        auto a = mw::tools_apply_mcp({edit}, std::nullopt, false, p->stamps);
        if (!a || a->failed) std::abort();
    });
    const std::string now = [&] {
        std::ifstream in(home / ".claude.json", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    const double durable = median_ms(5, [&] {
        if (!util::write_file_durably(home / "plain.json", now)) std::abort();
    });
    std::printf("preview + apply of one put   %8.1f ms\n", change);
    std::printf("write_file_durably, same size %7.1f ms\n", durable);
    std::printf("ratio %.2fx\n", change / durable);
    fs::remove_all(home);
    return 0;
}
