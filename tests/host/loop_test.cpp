#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "host/listen.hpp"
#include "host/main_loop.hpp"
#include "host/runtime.hpp"

namespace {

TEST(ListenAddress, AcceptsOnlyLoopback) {
    struct Case {
        const char* text;
        const char* host;  // nullptr: refused
        int port;
    };
    const Case cases[] = {
        {"127.0.0.1:0", "127.0.0.1", 0},
        {"127.0.0.1:8080", "127.0.0.1", 8080},
        {"localhost:65535", "127.0.0.1", 65535},
        {"127.1.2.3:9", "127.1.2.3", 9},
        {"[::1]:7000", "::1", 7000},
        {"0.0.0.0:8080", nullptr, 0},
        {"192.168.1.2:80", nullptr, 0},
        {"[::]:80", nullptr, 0},
        {"example.com:80", nullptr, 0},
        {"127.0.0.1", nullptr, 0},
        {"127.0.0.1:", nullptr, 0},
        {"127.0.0.1:65536", nullptr, 0},
        {"127.0.0.1:-1", nullptr, 0},
        {"127.0.0.1:80x", nullptr, 0},
        {"::1:80", nullptr, 0},
    };
    for (const Case& c : cases) {
        auto parsed = host::parse_listen_address(c.text);
        if (c.host == nullptr) {
            ASSERT_FALSE(parsed.has_value()) << c.text;
            EXPECT_NE(parsed.error().find("loopback"), std::string::npos);
        } else {
            ASSERT_TRUE(parsed.has_value()) << c.text;
            EXPECT_EQ(parsed->host, c.host);
            EXPECT_EQ(parsed->port, c.port);
        }
    }
    EXPECT_EQ(host::url_authority({"::1", 0}, 81), "[::1]:81");
    EXPECT_EQ(host::url_authority({"127.0.0.1", 0}, 81), "127.0.0.1:81");
}

TEST(MainLoop, RunsPostedWorkInOrderUntilQuit) {
    host::MainLoop loop;
    std::vector<int> order;
    std::thread::id ran_on;
    loop.post([&] { order.push_back(1); });
    loop.post([&] {
        order.push_back(2);
        ran_on = std::this_thread::get_id();
        loop.quit(7);
        loop.quit(3);  // the first request wins
    });
    loop.post([&] { order.push_back(3); });
    EXPECT_EQ(loop.run(), 7);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    loop.post([&] { order.push_back(4); });  // ignored after the end
    EXPECT_EQ(order.size(), 2u);
}

TEST(Runtime, BlockingPoolGrowsWhileEveryThreadIsHeld) {
    // Each job holds its thread until all of them run at once: a pool of fixed
    // size smaller than the job count would never get there.
    constexpr int jobs = 24;
    struct Shared {
        std::mutex m;
        std::condition_variable cv;
        int running = 0;
        int finished = 0;
    };
    // Whoever lets go of the state last deletes it: normally a pool thread, once the pool
    // has finished with the job that held it. The test waits for that, so none of its
    // jobs is still running on a pool thread while the process exits.
    auto released = std::make_shared<std::promise<void>>();
    auto all_released = released->get_future();
    std::shared_ptr<Shared> shared(new Shared, [released](Shared* s) {
        delete s;
        released->set_value();
    });
    for (int i = 0; i < jobs; ++i) {
        host::runtime::spawn_blocking([shared] {
            std::unique_lock lock(shared->m);
            ++shared->running;
            shared->cv.notify_all();
            shared->cv.wait_for(lock, std::chrono::seconds(60),
                                [&] { return shared->running >= jobs; });
            ++shared->finished;
            shared->cv.notify_all();
        });
    }
    {
        std::unique_lock lock(shared->m);
        EXPECT_TRUE(shared->cv.wait_for(lock, std::chrono::seconds(60),
                                        [&] { return shared->running == jobs; }));
        EXPECT_TRUE(shared->cv.wait_for(lock, std::chrono::seconds(60),
                                        [&] { return shared->finished == jobs; }));
    }
    EXPECT_GE(host::runtime::blocking_threads(), static_cast<std::size_t>(jobs));
    shared.reset();
    EXPECT_EQ(all_released.wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

TEST(Runtime, WorkerPoolContainsFailingWork) {
    auto after = std::make_shared<std::promise<void>>();
    host::runtime::spawn([] { throw std::runtime_error("contained"); });
    host::runtime::spawn([after] { after->set_value(); });
    EXPECT_EQ(after->get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

}  // namespace
