#pragma once

// Lines converted on the data-parallel pool and taken in order: the one way the readers read
// a file, a zstd stream or any line reader with more than one core. A reader keeps only its
// steps; the batches, the stages and their pace (engine/tuning.hpp) are here.
//
// The lines come in batches. A batch of a line reader is copied into one padded block (the
// reader may reuse its buffer at the next line); a batch of a plain file points into the
// region that read it (engine/line_regions). Each batch goes through the stages of
// engine/stages.hpp: cut or filled from the source (in order), converted (on the pool, its
// lines in parallel), taken (in order, one line at a time), and taken again where a reader
// has a second taking step. Memory stays bounded by the batches in flight (each about 2 MiB
// of text or 4096 lines, or one line larger than that) and their results.
//
// A reader's steps, as members of one object:
//   void convert(const OrderedLine&, Result&)  on the pool, any number at once, into a
//        Result that may hold what an earlier line of the same slot left (reset what you
//        fill): results are kept between uses, so what a slot held is freed where it is
//        converted again, on the pool;
//   void take(const OrderedLine&, Result&)     once per line in source order, one at a time;
// and, where it has them:
//   bool stop()        asked before each batch is cut; true ends the reading there;
//   void converted()   on the pool, after each batch is converted;
//   void taken()       in order, after each batch is taken.
// Every step may run on any thread of the pool, the calling thread among them; a step that
// throws ends the run and its exception reaches the caller.

#include <simdjson.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/line_regions.hpp"
#include "engine/ranges.hpp"
#include "engine/stages.hpp"
#include "engine/tuning.hpp"
#include "util/prefetch.hpp"

namespace engine {

struct OrderedLine {
    std::string_view text;  // padded: `room` readable bytes follow, at least SIMDJSON_PADDING
    std::uint64_t number = 0;
    bool valid_utf8 = true;
    std::size_t room = simdjson::SIMDJSON_PADDING;
};

// A batch of lines copied into one padded block, each with a Result slot: filled from a
// source on one thread, converted on the pool, taken in order. Results are kept between
// uses, so what a slot held is freed where it is next converted, on the pool.
template <class Result>
class LineBatch {
  public:
    static constexpr std::size_t kBytes = tuning::kBatchBytes;
    static constexpr std::size_t kLines = tuning::kBatchLines;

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
        if (capacity_ > tuning::kKeptBatchBlock) {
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
            parallel_ranges(lines_.size(), tuning::kConvertGrain,
                            [&](std::size_t begin, std::size_t end) {
                                for (std::size_t i = begin; i != end; ++i) one(i);
                            });
        });
    }

    template <class Take>
    void take(Take& take, std::size_t ahead) {
        for (std::size_t i = 0; i < lines_.size(); ++i) {
            // The results were written on other threads (util::prefetch_ahead).
            util::prefetch_ahead(results_[i], ahead);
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

    OrderedLine line(std::size_t i) const {
        const Entry& e = lines_[i];
        return OrderedLine{std::string_view(block_.get() + e.offset, e.size), e.number,
                           e.valid_utf8, capacity_ - e.offset - e.size};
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

// The lines [begin, end) of a region (engine::RegionLines), each with a Result slot.
template <class Result>
class RegionBatch {
  public:
    bool cut(RegionLines& lines) {
        cut_.chunk.reset();
        return lines.next(cut_);
    }

    template <class Convert>
    void convert(Convert& convert) {
        // Sized once for the largest batch: growing would move the results of the slot's
        // last use, each a large value.
        if (results_.capacity() < tuning::kBatchLines) results_.reserve(tuning::kBatchLines);
        results_.resize(cut_.end - cut_.begin);
        const auto one = [&](std::size_t i) { convert(line(i), results_[i]); };
        if (results_.size() == 1) {
            one(0);
            return;
        }
        parallel_ranges(results_.size(), tuning::kConvertGrain,
                        [&](std::size_t begin, std::size_t end) {
                            for (std::size_t i = begin; i != end; ++i) one(i);
                        });
    }

    template <class Take>
    void take(Take& take, std::size_t ahead) {
        for (std::size_t i = 0; i < results_.size(); ++i) {
            util::prefetch_ahead(results_[i], ahead);
            take(line(i), results_[i]);
        }
    }

  private:
    OrderedLine line(std::size_t i) const {
        const LineChunk& chunk = *cut_.chunk;
        const std::string_view text = chunk.lines[cut_.begin + i];
        return OrderedLine{text, chunk.first_line + cut_.begin + i, true, chunk.room_after(text)};
    }

    RegionLines::Cut cut_;
    std::vector<Result> results_;
};

namespace detail {

template <class Steps>
bool steps_stop(Steps& steps) {
    if constexpr (requires { steps.stop(); }) {
        return steps.stop();
    } else {
        return false;
    }
}
template <class Steps>
void steps_converted(Steps& steps) {
    if constexpr (requires { steps.converted(); }) steps.converted();
}
template <class Steps>
void steps_taken(Steps& steps) {
    if constexpr (requires { steps.taken(); }) steps.taken();
}

// Runs the batches through the stages. `refill(batch, lines, bytes)` fills or cuts the next
// batch, of at most `lines` lines or about `bytes` bytes (the pace's ramp), false at the end. No
// more batches live than there are slots, and they leave the last stage in order: the slot a new
// batch goes into was taken after.
template <class Batch, std::size_t N, class Refill, class Steps, class... After>
void run_batches(std::array<Batch, N>& batches, const tuning::Pace& pace, Refill&& refill,
                 Steps& steps, After&... after) {
    std::size_t filled = 0;
    const auto convert = [&steps](const OrderedLine& line, auto& result) {
        steps.convert(line, result);
    };
    const auto take = [&steps](const OrderedLine& line, auto& result) { steps.take(line, result); };
    const std::size_t ahead = pace.take_ahead;
    run_stages(
        N,
        [&]() -> Batch* {
            Batch& batch = batches[filled % N];
            const std::size_t shift =
                pace.ramp_up ? tuning::kRampSteps - std::min(filled, tuning::kRampSteps) : 0;
            if (steps_stop(steps) ||
                !refill(batch, tuning::kBatchLines >> shift, tuning::kBatchBytes >> shift)) {
                return nullptr;
            }
            ++filled;
            return &batch;
        },
        parallel([&](Batch* batch) {
            batch->convert(convert);
            steps_converted(steps);
        }),
        in_order([&](Batch* batch) {
            batch->take(take, ahead);
            steps_taken(steps);
        }),
        in_order([&](Batch* batch) { batch->take(after, ahead); })...);
}

template <class Batch, std::size_t N>
struct FreedOnPool {
    std::array<Batch, N> all;
    // What the batches hold at the end (their blocks and results) is freed on the pool, a
    // batch a task, rather than one batch after the other where the lines were asked for;
    // when a stage failed too. A pool that frees nothing (its work cancelled from outside)
    // leaves the batches to be freed here.
    ~FreedOnPool() {
        try {
            parallel_ranges(all.size(), 1, [this](std::size_t begin, std::size_t end) {
                for (std::size_t i = begin; i != end; ++i) all[i] = Batch();
            });
        } catch (...) {
        }
    }
};

}  // namespace detail

// The lines of `source` through a reader's steps (see the top of this file). The source is
// any object whose next() gives an optional line with `text` (a view valid until the
// following next()), `number` and `valid_utf8`, as util::LineReader and the Codex rollout
// reader do; it is read by one task at a time, never two at once.
template <class Result, class Source, class Steps>
void take_lines_in_order(Source& source, Steps& steps) {
    detail::FreedOnPool<LineBatch<Result>, tuning::kOneTake.batches_in_flight> held;
    detail::run_batches(
        held.all, tuning::kOneTake,
        [&](LineBatch<Result>& batch, std::size_t lines, std::size_t bytes) {
            return batch.fill(
                source, [](const auto&) { return true; }, lines, bytes);
        },
        steps);
}

// The lines of a plain file, cut from the regions read ahead, through a reader's steps.
template <class Result, class Steps>
void take_lines_in_order(RegionLines& lines, Steps& steps) {
    detail::FreedOnPool<RegionBatch<Result>, tuning::kOneTake.batches_in_flight> held;
    detail::run_batches(
        held.all, tuning::kOneTake,
        [&](RegionBatch<Result>& batch, std::size_t, std::size_t) { return batch.cut(lines); },
        steps);
}

// The lines of `source` that `keep(line)` accepts (asked wherever the source is read),
// converted on the pool and taken in two stages that each see every line in order:
// take(const OrderedLine&, Result&), then take_after(const OrderedLine&, Result&), which may
// work on an earlier batch while `take` works on a later one: the two must share no state.
template <class Result, class Source, class Keep, class Convert, class Take, class TakeAfter>
void convert_lines_in_order(Source& source, Keep&& keep, Convert&& convert, Take&& take,
                            TakeAfter&& take_after) {
    struct Steps {
        Convert& convert_step;
        Take& take_step;
        void convert(const OrderedLine& line, Result& result) { convert_step(line, result); }
        void take(const OrderedLine& line, Result& result) { take_step(line, result); }
    } steps{convert, take};
    detail::FreedOnPool<LineBatch<Result>, tuning::kTwoTakes.batches_in_flight> held;
    detail::run_batches(
        held.all, tuning::kTwoTakes,
        [&](LineBatch<Result>& batch, std::size_t lines, std::size_t bytes) {
            return batch.fill(source, keep, lines, bytes);
        },
        steps, take_after);
}

// The lines of a whole file (`fd`, read from its current offset; a regular file in regions
// read in parallel, anything else in turn) converted on the pool and taken in file order:
// convert(line, room, line_no, Result&) runs any number at once into a fresh Result, with
// `room` readable bytes behind the line; take(Result&) runs once per line in file order. The
// regions are read in the pipeline itself: the file's lines follow the line reader's rules
// (engine/line_regions.hpp). A region's lines are converted at most
// tuning::kRegionResults at a time, the first of them ahead of the taking and the rest where
// their region is taken, so that the results held stay bounded however short the lines are
// (a region of lines of two bytes is two million of them). On a read error the answer is
// false and `error`, when given, holds what it was. Once `stop`, when given, answers true (it
// is asked before each region is cut and before each further part of a region is
// converted), no further region is read, and the rest of a region it stops part way is
// neither converted nor taken; every line converted is taken (the regions already in flight
// are, after such a gap).
template <class Result, class Convert, class Take>
bool read_lines_in_parallel(int fd, std::uint64_t size_hint, Convert&& convert, Take&& take,
                            std::string* error = nullptr,
                            const std::function<bool()>& stop = nullptr) {
    struct Item {
        std::uint64_t region = 0;
        std::unique_ptr<LineChunk> chunk;
        std::vector<Result> results;
    };
    using ItemPtr = std::shared_ptr<Item>;
    // Converts the lines [begin, begin + results.size()) of the chunk, each into a fresh slot
    // (`used`: the slots held the lines before, and are emptied first).
    const auto convert_part = [&convert](const LineChunk& c, std::size_t begin,
                                         std::vector<Result>& results, bool used) {
        parallel_ranges(results.size(), 1, [&](std::size_t from, std::size_t to) {
            for (std::size_t i = from; i != to; ++i) {
                if (used) {
                    std::destroy_at(&results[i]);
                    std::construct_at(&results[i]);
                }
                const std::string_view line = c.lines[begin + i];
                convert(line, c.room_after(line), c.first_line + begin + i, results[i]);
            }
        });
    };
    LineRegions source(fd, size_hint);
    run_stages(
        source.in_flight(),
        [&]() -> ItemPtr {
            if (stop && stop()) return nullptr;
            auto item = std::make_shared<Item>();
            if (!source.next(item->region, item->chunk)) return nullptr;
            return item;
        },
        parallel([&](ItemPtr& item) {
            if (!item->chunk) item->chunk = source.fill(item->region);
        }),
        in_order([&](ItemPtr& item) { source.number(*item->chunk); }), parallel([&](ItemPtr& item) {
            const LineChunk& c = *item->chunk;
            item->results.resize(std::min(c.lines.size(), tuning::kRegionResults));
            convert_part(c, 0, item->results, false);
        }),
        in_order([&](ItemPtr& item) {
            const LineChunk& c = *item->chunk;
            std::vector<Result>& results = item->results;
            for (Result& r : results) take(r);
            for (std::size_t done = results.size(); done < c.lines.size();) {
                if (stop && stop()) break;
                const std::size_t part = std::min(c.lines.size() - done, tuning::kRegionResults);
                results.resize(part);
                // Isolated: while it waits for its lines, this thread would otherwise take up
                // a stage of another region, which may wait for this one.
                tbb::this_task_arena::isolate([&] { convert_part(c, done, results, true); });
                for (Result& r : results) take(r);
                done += part;
            }
            source.recycle(std::move(item->chunk));
        }));
    if (source.failed() && error) *error = source.error();
    return !source.failed();
}

}  // namespace engine
