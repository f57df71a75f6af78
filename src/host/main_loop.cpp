/*
 * Hands work from other threads to the one inside `run`, with a mutex guarding the queue and the
 * exit status.
 */
#include "host/main_loop.hpp"

namespace host {

void MainLoop::post(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        if (exit_status_) return;
        queue_.push_back(std::move(work));
    }
    cv_.notify_one();
}

void MainLoop::quit(int status) {
    {
        std::lock_guard lock(mutex_);
        if (!exit_status_) exit_status_ = status;
    }
    cv_.notify_all();
}

int MainLoop::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        cv_.wait(lock, [&] { return exit_status_.has_value() || !queue_.empty(); });
        // Checked before the queue, so work still waiting at exit is dropped.
        if (exit_status_) {
            queue_.clear();
            return *exit_status_;
        }
        auto work = std::move(queue_.front());
        queue_.pop_front();
        // Unlocked while working, so the work itself can call `post` or `quit`.
        lock.unlock();
        work();
        lock.lock();
    }
}

}  // namespace host
