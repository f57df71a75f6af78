#include "host/runtime.hpp"

#include <algorithm>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>

#include "host/allocator/control.hpp"
#include "util/no_destructor.hpp"

namespace host::runtime {

namespace {

void run_contained(const std::function<void()>& work) noexcept {
    try {
        work();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fennelwick: background work failed: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "fennelwick: background work failed\n");
    }
}

// The pools live for the whole process and are never destroyed: tasks may
// still run while the process exits, and joining them would hold up the exit.
asio::thread_pool& worker_pool() {
    static asio::thread_pool* pool = [] {
        const unsigned hw = std::max(2u, std::thread::hardware_concurrency());
        return new asio::thread_pool(hw);
    }();
    return *pool;
}

class BlockingPool {
  public:
    static constexpr std::size_t max_threads = 512;

    void post(std::function<void()> work) {
        {
            std::lock_guard lock(mutex_);
            ++outstanding_;
            if (outstanding_ > threads_ && threads_ < max_threads) {
                ++threads_;
                // A thread that attaches runs the pool's work until the pool
                // stops, which it never does.
                std::thread([this] { pool_.attach(); }).detach();
            }
        }
        asio::post(pool_, [this, work = std::move(work)] {
            run_contained(work);
            std::lock_guard lock(mutex_);
            --outstanding_;
        });
    }

    std::size_t threads() {
        std::lock_guard lock(mutex_);
        return threads_;
    }

  private:
    asio::thread_pool pool_{0};
    std::mutex mutex_;
    std::size_t threads_ = 0;
    std::size_t outstanding_ = 0;
};

BlockingPool& blocking_pool() {
    static util::NoDestructor<BlockingPool> pool;
    return *pool;
}

}  // namespace

void spawn(std::function<void()> work) {
    asio::post(worker_pool(), [work = std::move(work)] {
        allocator::share_workers_arena();
        run_contained(work);
    });
}

void spawn_blocking(std::function<void()> work) {
    blocking_pool().post(std::move(work));
}

std::size_t blocking_threads() {
    return blocking_pool().threads();
}

}  // namespace host::runtime
