#include "watch/events.hpp"

#include <deque>
#include <mutex>

#include "util/no_destructor.hpp"

namespace watch {

namespace {

struct Queued {
    AppHandle app;
    std::string event;
    std::string payload;
};

struct Outbox {
    std::mutex mutex;  // guards `queue`, held only to push or pop
    std::deque<Queued> queue;
    // Held while sending, so that two deliverers cannot reorder events. No
    // watcher lock is ever taken under it.
    std::mutex sending;
};

// Never destroyed: a watch thread may still deliver while the process exits.
Outbox& outbox() {
    static util::NoDestructor<Outbox> box;
    return *box;
}

}  // namespace

void emit_main(const AppHandle& app, std::string_view event, std::string_view payload_json) {
    if (!app) return;
    try {
        app->emit(event, payload_json);
    } catch (...) {
        // The window may be closing; the page re-reads on its next look anyway.
    }
}

void queue_main(AppHandle app, std::string_view event, std::string payload_json) {
    Outbox& box = outbox();
    std::lock_guard lock(box.mutex);
    box.queue.push_back(Queued{std::move(app), std::string(event), std::move(payload_json)});
}

void deliver_queued() {
    Outbox& box = outbox();
    std::lock_guard sending(box.sending);
    for (;;) {
        Queued next;
        {
            std::lock_guard lock(box.mutex);
            if (box.queue.empty()) return;
            next = std::move(box.queue.front());
            box.queue.pop_front();
        }
        emit_main(next.app, next.event, next.payload);
    }
}

}  // namespace watch
