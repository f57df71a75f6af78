#include "lifecycle/hooks.hpp"

#include <string_view>

#include "engine/line_budget.hpp"
#include "host/allocator/control.hpp"
#include "usage/pricing.hpp"
#include "watch/watcher.hpp"

namespace lifecycle {

namespace {

struct Hooks {
    std::string_view feature;
    void (*start_up)(const std::shared_ptr<host::App>&) = nullptr;
    void (*leaving)() = nullptr;
    void (*shut_down)(host::App&) = nullptr;
};

// One line per feature; hooks of one kind run in this order.
constexpr Hooks features[] = {
    // Publishes the cached prices; a download, if needed, runs on its own thread.
    {.feature = "pricing",
     .start_up = [](const std::shared_ptr<host::App>&) { usage::pricing::init(); }},
    // Reads of long lines that take turns give back what each freed before the next.
    {.feature = "line budget",
     .start_up =
         [](const std::shared_ptr<host::App>&) {
             engine::LineBudget::set_give_back(host::allocator::give_back_freed);
         }},
    {.feature = "live watch", .leaving = [] { (void)watch::unwatch_session(); }},
    {.feature = "review runtime",
     .start_up = host::warm_up_review_runtime,
     .shut_down = host::shutdown_review_runtime},
};

}  // namespace

void start_up(const std::shared_ptr<host::App>& app) {
    for (const Hooks& f : features)
        if (f.start_up) f.start_up(app);
}

void leaving() {
    for (const Hooks& f : features)
        if (f.leaving) f.leaving();
}

void shut_down(host::App& app) {
    for (const Hooks& f : features)
        if (f.shut_down) f.shut_down(app);
}

}  // namespace lifecycle
