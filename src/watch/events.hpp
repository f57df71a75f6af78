#pragma once

// Sending the session events to the window "main".
//
// The watcher decides on an event while it holds its locks, so that a watch
// cannot be stopped or replaced between the decision and the event. It only
// queues the event there; delivery happens after every lock is released, so
// that neither the page's transport nor a slow consumer can hold up the main
// thread, which takes those locks to stop a watch.

#include <memory>
#include <string>
#include <string_view>

namespace watch {

// The application as the watcher sees it: the hand-over of one event (name and
// JSON payload) to the desktop framework for the window "main". emit() may be
// called from any thread and must not block.
class MainWindow {
  public:
    virtual ~MainWindow() = default;
    virtual void emit(std::string_view event, std::string_view payload_json) = 0;
};

using AppHandle = std::shared_ptr<MainWindow>;

// Hands an event to the framework now. Delivery failures, including an
// exception from the framework, are dropped silently.
void emit_main(const AppHandle& app, std::string_view event, std::string_view payload_json);

// Queues an event for the next deliver_queued(). Cheap; safe under any lock.
void queue_main(AppHandle app, std::string_view event, std::string payload_json);

// Sends every queued event, in queue order, through emit_main. Must be called
// with none of the watcher's locks held. Callers on several threads deliver in
// one order: a call returns only after the events queued before it were sent.
void deliver_queued();

}  // namespace watch
