#include "util/hash_behind.hpp"

#include <utility>

namespace util {

HashBehind::HashBehind(std::size_t pending)
    : limit_(pending == 0 ? 1 : pending), thread_([this] { run(); }) {}

HashBehind::~HashBehind() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void HashBehind::push(Job job) {
    {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return pending_ < limit_; });
        queue_.push_back(std::move(job));
        ++pending_;
    }
    wake_.notify_one();
}

void HashBehind::settle() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return pending_ == 0; });
}

void HashBehind::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return !queue_.empty() || closing_; });
        if (queue_.empty()) return;  // closing with nothing left
        Job job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        job();
        // The job goes before the owner hears of it: what it held is let go on this thread.
        job = nullptr;
        lock.lock();
        --pending_;
        done_.notify_all();
    }
}

}  // namespace util
