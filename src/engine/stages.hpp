#pragma once

// Items made one after the other and passed through stages on the data-parallel pool: a
// stage `in_order` sees every item in the order it was made, one at a time; a stage
// `parallel` sees any number at once. At most `in_flight` items are between the first stage
// and the end of the last at once. This is the one place that builds such a pipeline; the
// readers' line pipelines (engine/ordered_lines) are built on it.
//
// `make()` runs in order, one call at a time, and gives the next item or a null one at the
// end (an item is a pointer or a smart pointer). Each stage gets the item by reference. An
// exception in any stage ends the run and reaches the caller once the stages are done.

#include <tbb/parallel_pipeline.h>

#include <atomic>
#include <cstddef>
#include <utility>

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
// checker's sight: each stage ends with a release on `settled`, which the calling thread
// acquires once the pipeline is over, so that the stages' writes are seen to come before
// whatever the caller does next.
struct SettleStage {
    std::atomic<std::size_t>& count;
    ~SettleStage() { count.fetch_add(1, std::memory_order_release); }
};

template <class F>
constexpr tbb::filter_mode stage_mode(const InOrderStage<F>&) {
    return tbb::filter_mode::serial_in_order;
}
template <class F>
constexpr tbb::filter_mode stage_mode(const ParallelStage<F>&) {
    return tbb::filter_mode::parallel;
}

template <class Item, class Stage, class... Rest>
auto chain_stages(std::atomic<std::size_t>& settled, Stage& stage, Rest&... rest) {
    if constexpr (sizeof...(Rest) == 0) {
        return tbb::make_filter<Item, void>(stage_mode(stage), [&settled, &stage](Item item) {
            const SettleStage done{settled};
            stage.run(item);
        });
    } else {
        return tbb::make_filter<Item, Item>(stage_mode(stage),
                                            [&settled, &stage](Item item) {
                                                const SettleStage done{settled};
                                                stage.run(item);
                                                return item;
                                            }) &
               chain_stages<Item>(settled, rest...);
    }
}

}  // namespace detail

template <class Make, class... Stages>
void run_stages(std::size_t in_flight, Make&& make, Stages... stages) {
    static_assert(sizeof...(Stages) > 0);
    using Item = decltype(make());
    std::atomic<std::size_t> settled{0};
    const auto run = [&] {
        tbb::parallel_pipeline(
            in_flight, tbb::make_filter<void, Item>(tbb::filter_mode::serial_in_order,
                                                    [&](tbb::flow_control& control) -> Item {
                                                        const detail::SettleStage done{settled};
                                                        Item item = make();
                                                        if (!item) control.stop();
                                                        return item;
                                                    }) &
                           detail::chain_stages<Item>(settled, stages...));
    };
    try {
        run();
    } catch (...) {
        settled.load(std::memory_order_acquire);
        throw;
    }
    settled.load(std::memory_order_acquire);
}

}  // namespace engine
