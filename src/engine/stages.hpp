#pragma once

// Items made one after the other and passed through stages on the data-parallel pool: a
// stage `in_order` sees every item in the order it was made, one at a time; a stage
// `parallel` sees any number at once. At most `in_flight` items are between the first stage
// and the end of the last at once. This is the one place that builds such a pipeline; the
// readers' line pipelines (engine/ordered_lines) are built on it.
//
// `make()` runs in order, one call at a time, and gives the next item or a null one at the
// end (an item is a pointer or a smart pointer). Each stage gets the item by reference. An
// exception in any stage ends the run and reaches the caller once the stages are done. Every
// stage runs for the caller's request (util/cancel.hpp), so the readers it makes stop when
// the request is gone.

#include <tbb/parallel_pipeline.h>

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

#include "engine/thread_check.hpp"
#include "util/cancel.hpp"

namespace engine {

template <class F>
struct InOrderStage {
    F run;
};
template <class F>
struct ParallelStage {
    F run;
};
template <class F>
InOrderStage<F> in_order(F f) {
    return {std::move(f)};
}
template <class F>
ParallelStage<F> parallel(F f) {
    return {std::move(f)};
}

namespace detail {

// The pipeline hands items between threads inside the TBB library, out of the thread
// checker's sight (engine/thread_check.hpp). Each run of a stage takes over what the caller
// did before the pipeline, what the item's earlier stages did, and for an in-order stage its
// own earlier runs; it hands all of that on, and the caller takes it over once the pipeline
// is over. The keys are the addresses of the run's own marks, of the stage and of the item.
struct Marks {
    char start = 0;
    char done = 0;
    // The request of the caller, current in every run of a stage (util/cancel.hpp).
    std::shared_ptr<const util::CancelFlag> cancel = util::current_cancel();
};

template <class Item>
const void* item_key(const Item& item) {
    if constexpr (std::is_pointer_v<Item>) {
        return item;
    } else {
        return item.get();
    }
}

// One run of a stage: `stage` is null for a parallel one, `item` null before make() gave it.
class Pass {
  public:
    Pass(const Marks& marks, const void* stage, const void* item)
        : marks_(marks), stage_(stage), item_(item), scope_(marks.cancel) {
        thread_check::taken_over(&marks_.start);
        if (stage_ != nullptr) thread_check::taken_over(stage_);
        if (item_ != nullptr) thread_check::taken_over(item_);
    }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    ~Pass() {
        if (item_ != nullptr) thread_check::handed_on(item_);
        if (stage_ != nullptr) thread_check::handed_on(stage_);
        thread_check::handed_on(&marks_.done);
    }
    void made(const void* item) { item_ = item; }

  private:
    const Marks& marks_;
    const void* stage_;
    const void* item_;
    const util::CancelScope scope_;
};

template <class F>
constexpr tbb::filter_mode stage_mode(const InOrderStage<F>&) {
    return tbb::filter_mode::serial_in_order;
}
template <class F>
constexpr tbb::filter_mode stage_mode(const ParallelStage<F>&) {
    return tbb::filter_mode::parallel;
}
template <class F>
const void* stage_key(const InOrderStage<F>& stage) {
    return &stage;
}
template <class F>
const void* stage_key(const ParallelStage<F>&) {
    return nullptr;
}

template <class Item, class Stage, class... Rest>
auto chain_stages(const Marks& marks, Stage& stage, Rest&... rest) {
    if constexpr (sizeof...(Rest) == 0) {
        return tbb::make_filter<Item, void>(stage_mode(stage), [&marks, &stage](Item item) {
            const Pass pass(marks, stage_key(stage), item_key(item));
            stage.run(item);
        });
    } else {
        return tbb::make_filter<Item, Item>(stage_mode(stage),
                                            [&marks, &stage](Item item) {
                                                {
                                                    const Pass pass(marks, stage_key(stage),
                                                                    item_key(item));
                                                    stage.run(item);
                                                }
                                                return item;
                                            }) &
               chain_stages<Item>(marks, rest...);
    }
}

}  // namespace detail

template <class Make, class... Stages>
void run_stages(std::size_t in_flight, Make&& make, Stages... stages) {
    static_assert(sizeof...(Stages) > 0);
    using Item = decltype(make());
    const detail::Marks marks;
    const char making = 0;
    const auto chain = tbb::make_filter<void, Item>(tbb::filter_mode::serial_in_order,
                                                    [&](tbb::flow_control& control) -> Item {
                                                        detail::Pass pass(marks, &making, nullptr);
                                                        Item item = make();
                                                        if (!item) control.stop();
                                                        pass.made(detail::item_key(item));
                                                        return item;
                                                    }) &
                       detail::chain_stages<Item>(marks, stages...);
    thread_check::handed_on(&marks.start);
    try {
        tbb::parallel_pipeline(in_flight, chain);
    } catch (...) {
        thread_check::taken_over(&marks.done);
        throw;
    }
    thread_check::taken_over(&marks.done);
}

}  // namespace engine
