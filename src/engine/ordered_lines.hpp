#pragma once

// Converts the lines of a sequential line source on the data-parallel pool while the
// caller's state takes them in order, in two stages that each see every line in order. Lines
// are copied into one padded block per batch (the source may reuse its buffer at the next
// line); the batches flow through a pipeline of four stages (filled from the source,
// converted, `take`, `take_after`), each batch in one stage at a time and up to six
// batches in flight. The source is read by one task at a time, never two at once.
//
// The source is any object whose next() gives an optional line with `text` (a view valid
// until the following next()), `number` and `valid_utf8`, as util::LineReader and the
// Codex rollout reader do. Every line handed to `convert` has at least simdjson's padding
// of readable bytes behind it. Memory stays bounded by six batches (about 2 MiB of text
// or 4096 lines each, or one line larger than that) and their results (up to 4096 each,
// kept until the end).

#include <simdjson.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "util/prefetch.hpp"

namespace util {

struct BatchedLine {
    std::string_view text;  // padded: SIMDJSON_PADDING readable bytes follow
    std::uint64_t number = 0;
    bool valid_utf8 = true;
};

// A batch of lines copied into one padded block, each with a Result slot: filled from a
// source on one thread, converted on the pool, taken in order. Results are kept between
// uses, so what a slot held is freed where it is next converted, on the pool.
template <class Result>
class LineBatch {
  public:
    static constexpr std::size_t kBytes = std::size_t{2} << 20;
    static constexpr std::size_t kLines = 4096;
    // How far ahead a taking stage asks for the results it takes next.
    static constexpr std::size_t kTakeAhead = 5;

    template <class Line>
    void add(const Line& line) {
        const std::size_t offset = used_;
        reserve(used_ + line.text.size());
        if (!line.text.empty())
            std::memcpy(block_.get() + offset, line.text.data(), line.text.size());
        used_ += line.text.size();
        lines_.push_back(Entry{offset, line.text.size(), line.number, line.valid_utf8});
    }
    // Refills the batch from `source` with the lines `keep` accepts, up to `lines` lines or
    // about `bytes` bytes (at most a full batch); false when the source had none left.
    template <class Source, class Keep>
    bool fill(Source& source, Keep&& keep, std::size_t lines = kLines, std::size_t bytes = kBytes) {
        clear();
        lines = std::min(lines, kLines);
        bytes = std::min(bytes, kBytes);
        while (lines_.size() < lines && used_ < bytes) {
            auto line = source.next();
            if (!line) break;
            if (keep(*line)) add(*line);
        }
        return !empty();
    }
    bool empty() const { return lines_.empty(); }
    void clear() {
        lines_.clear();
        used_ = 0;
        // A block that grew for one huge line is not kept for the lines after it.
        if (capacity_ > 4 * kBytes) {
            block_.reset();
            capacity_ = 0;
        }
    }

    template <class Convert>
    void convert(Convert& convert) {
        // Results only grow, and in place: a batch of fewer lines than the one before leaves
        // the slots past its end as they are (freed when the batch goes, or where a later
        // batch converts into them) rather than destroying them here and making them anew
        // for the next one, and room for a full batch is taken at once, so that no slot is
        // ever moved. A batch never holds more than kLines lines.
        if (results_.size() < lines_.size()) {
            results_.reserve(std::max(lines_.size(), kLines));
            results_.resize(lines_.size());
        }
        const auto one = [&](std::size_t i) { convert(line(i), results_[i]); };
        if (lines_.size() == 1) {
            one(0);
            return;
        }
        // Isolated: while it waits for its lines, the converting thread would otherwise
        // take up a taking stage of another batch, and this batch, the next one that stage
        // needs, would wait for that.
        tbb::this_task_arena::isolate([&] {
            tbb::parallel_for(tbb::blocked_range<std::size_t>(0, lines_.size(), 16),
                              [&](const tbb::blocked_range<std::size_t>& r) {
                                  for (std::size_t i = r.begin(); i != r.end(); ++i) one(i);
                              });
        });
    }

    template <class Take>
    void take(Take& take) {
        for (std::size_t i = 0; i < lines_.size(); ++i) {
            // The results were written on other threads (util::prefetch_ahead).
            util::prefetch_ahead(results_[i], kTakeAhead);
            take(line(i), results_[i]);
        }
    }

  private:
    struct Entry {
        std::size_t offset = 0;
        std::size_t size = 0;
        std::uint64_t number = 0;
        bool valid_utf8 = true;
    };

    BatchedLine line(std::size_t i) const {
        const Entry& e = lines_[i];
        return BatchedLine{std::string_view(block_.get() + e.offset, e.size), e.number,
                           e.valid_utf8};
    }

    // Not zero-filled: only bytes written by add() are read, plus simdjson's padding,
    // which it never interprets.
    void reserve(std::size_t size) {
        const std::size_t need = size + simdjson::SIMDJSON_PADDING;
        if (need <= capacity_) return;
        const std::size_t grown = std::max(need, std::max(capacity_ * 2, kBytes + 4096));
        auto bigger = std::make_unique_for_overwrite<char[]>(grown);
        if (used_ > 0) std::memcpy(bigger.get(), block_.get(), used_);
        block_ = std::move(bigger);
        capacity_ = grown;
    }

    std::unique_ptr<char[]> block_;
    std::size_t capacity_ = 0;
    std::size_t used_ = 0;
    std::vector<Entry> lines_;
    std::vector<Result> results_;
};

// convert(const BatchedLine&, Result&) runs on the pool, any number at once, into a Result
// that may hold what an earlier line of the same slot left (reset what you fill);
// take(const BatchedLine&, Result&) runs once per line in source order, one line at a time;
// then take_after(const BatchedLine&, Result&) runs once per line in source order, one line
// at a time, and may work on an earlier batch while `take` works on a later one: the two
// must share no state. `keep(line)` decides, wherever the source is read, whether a line is
// converted and taken at all. Every stage may run on any thread of the pool, the calling
// thread among them.
//
// The stages flow: up to kBatchesInFlight batches are between the source and the end of
// `take_after` at once, so a slow batch in one stage does not hold the others back.
template <class Result, class Source, class Keep, class Convert, class Take, class TakeAfter>
void convert_lines_in_order(Source& source, Keep&& keep, Convert&& convert, Take&& take,
                            TakeAfter&& take_after) {
    using Batch = LineBatch<Result>;
    constexpr std::size_t kBatchesInFlight = 6;
    // The first batch holds 1/16 of a full one; the fifth and later ones are full.
    constexpr std::size_t kRampSteps = 4;
    constexpr std::size_t kFirstLines = Batch::kLines >> kRampSteps;
    constexpr std::size_t kFirstBytes = Batch::kBytes >> kRampSteps;
    // What the batches hold at the end (their blocks, up to kLines results each) is freed
    // on the pool, a batch a task, rather than one batch after the other where the lines
    // were asked for; when a stage failed too. A pool that frees nothing (its work
    // cancelled from outside) leaves the batches to be freed here.
    struct Batches {
        std::array<Batch, kBatchesInFlight> all;
        ~Batches() {
            try {
                tbb::parallel_for(std::size_t{0}, all.size(),
                                  [this](std::size_t i) { all[i] = Batch(); });
            } catch (...) {
            }
        }
    } held;
    // No more batches live than there are, and they leave the last stage in order: the
    // slot a new batch is filled into was taken after.
    auto& batches = held.all;
    std::size_t filled = 0;
    // The pipeline hands batches between threads inside the TBB library, out of the thread
    // checker's sight: each stage ends with a release on `settled`, which the calling thread
    // acquires once the pipeline is over, so that the stages' writes are seen to come before
    // whatever the caller does next.
    std::atomic<std::size_t> settled{0};
    struct Settle {
        std::atomic<std::size_t>& count;
        ~Settle() { count.fetch_add(1, std::memory_order_release); }
    };
    const auto run = [&] {
        tbb::parallel_pipeline(
            kBatchesInFlight,
            tbb::make_filter<void, Batch*>(
                tbb::filter_mode::serial_in_order,
                [&](tbb::flow_control& control) -> Batch* {
                    const Settle done{settled};
                    Batch& batch = batches[filled % batches.size()];
                    // The first batches are small, each twice the one before: the last
                    // stage gets to work at once instead of waiting for full batches read
                    // and converted into slots all new, and the slots' memory is first
                    // touched a little at a time while it works.
                    const std::size_t shift = std::min(filled, kRampSteps);
                    if (!batch.fill(source, keep, kFirstLines << shift, kFirstBytes << shift)) {
                        control.stop();
                        return nullptr;
                    }
                    ++filled;
                    return &batch;
                }) &
                tbb::make_filter<Batch*, Batch*>(tbb::filter_mode::parallel,
                                                 [&](Batch* batch) {
                                                     const Settle done{settled};
                                                     batch->convert(convert);
                                                     return batch;
                                                 }) &
                tbb::make_filter<Batch*, Batch*>(tbb::filter_mode::serial_in_order,
                                                 [&](Batch* batch) {
                                                     const Settle done{settled};
                                                     batch->take(take);
                                                     return batch;
                                                 }) &
                tbb::make_filter<Batch*, void>(tbb::filter_mode::serial_in_order,
                                               [&](Batch* batch) {
                                                   const Settle done{settled};
                                                   batch->take(take_after);
                                               }));
    };
    try {
        run();
    } catch (...) {
        settled.load(std::memory_order_acquire);
        throw;
    }
    settled.load(std::memory_order_acquire);
}

}  // namespace util
