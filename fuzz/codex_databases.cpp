// Bytes as the newest state and paginated-history database of a Codex home: the readers
// answer rows or an error, never crash; the file is only ever opened read-only. The first
// three threads of its history are read as transcripts (a fork's through the threads its
// fork bases name), the first two each as the other's child.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agents/codex/child.hpp"
#include "agents/codex/history_projection.hpp"
#include "agents/codex/storage.hpp"

namespace fs = std::filesystem;
using namespace agents::codex;

namespace {

const fs::path& home() {
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("fw-fuzz-codex-db-" + std::to_string(::getpid()));
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

void put(const fs::path& path, const uint8_t* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    put(home() / "state_1.sqlite", data, size);
    put(home() / "thread_history_1.sqlite", data, size);
    (void)storage::threads(home());
    (void)storage::thread_for_path(home(), "/h/s/a.jsonl.zst");
    (void)storage::direct_child_ids(home(), "p");
    std::vector<std::string> threads;
    if (auto connection = storage::history_connection(home()); connection && *connection) {
        if (auto ids = storage::history_ids(**connection)) {
            for (const auto& id : *ids) {
                if (threads.size() == 3) break;
                threads.push_back(id);
            }
        }
    }
    // The items of a thread as the reader shows them, and the threads it names as children.
    for (const auto& id : threads) (void)read_projected(home(), id);
    for (std::size_t i = 0; i < threads.size() && i < 2; ++i) {
        for (std::size_t j = 0; j < threads.size() && j < 2; ++j)
            (void)reader::read_child_in(home(), "codex://" + threads[i], threads[j]);
    }
    return 0;
}
