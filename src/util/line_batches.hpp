#pragma once

// Converts the lines of a sequential line source on the data-parallel pool while the
// caller's state takes them in order, in two stages that each see every line in order. Lines
// are copied into one padded block per batch (the source may reuse its buffer at the next
// line); four batches rotate: while the pool converts one and fills the next from the
// source, the calling thread takes the one before through the first stage and a task of the
// pool takes the one before that through the second. The source is read by one task at a
// time, never two at once.
//
// The source is any object whose next() gives an optional line with `text` (a view valid
// until the following next()), `number` and `valid_utf8`, as util::LineReader and the
// Codex rollout reader do. Every line handed to `convert` has at least simdjson's padding
// of readable bytes behind it. Memory stays bounded by four batches (about 2 MiB of text
// or 4096 lines each, or one line larger than that) and their results.

#include <simdjson.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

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

    template <class Line>
    void add(const Line& line) {
        const std::size_t offset = used_;
        reserve(used_ + line.text.size());
        if (!line.text.empty())
            std::memcpy(block_.get() + offset, line.text.data(), line.text.size());
        used_ += line.text.size();
        lines_.push_back(Entry{offset, line.text.size(), line.number, line.valid_utf8});
    }
    bool full() const { return used_ >= kBytes || lines_.size() >= kLines; }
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
        results_.resize(lines_.size());
        const auto one = [&](std::size_t i) { convert(line(i), results_[i]); };
        if (lines_.size() == 1) {
            one(0);
            return;
        }
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, lines_.size(), 16),
                          [&](const tbb::blocked_range<std::size_t>& r) {
                              for (std::size_t i = r.begin(); i != r.end(); ++i) one(i);
                          });
    }

    template <class Take>
    void take(Take& take) {
        for (std::size_t i = 0; i < lines_.size(); ++i) take(line(i), results_[i]);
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
// take(const BatchedLine&, Result&) runs once per line in source order on the calling
// thread (whose stack is the larger); then take_after(const BatchedLine&, Result&) runs
// once per line in source order on the pool, one batch behind, at the same time as `take`
// works on the next batch: the two must share no state. `keep(line)` decides, wherever the
// source is read, whether a line is converted and taken at all.
template <class Result, class Source, class Keep, class Convert, class Take, class TakeAfter>
void convert_lines_in_order(Source& source, Keep&& keep, Convert&& convert, Take&& take,
                            TakeAfter&& take_after) {
    using Batch = LineBatch<Result>;
    // Batch k is filled at step k - 1, converted at step k, taken at step k + 1 and taken
    // after at step k + 2: four at once, each in one stage.
    std::array<Batch, 4> batches;
    const auto at = [&](std::size_t k) -> Batch& { return batches[k % batches.size()]; };
    const auto fill = [&](Batch& batch) {
        batch.clear();
        while (!batch.full()) {
            auto line = source.next();
            if (!line) break;
            if (keep(*line)) batch.add(*line);
        }
        return !batch.empty();
    };
    // Written by a fill task: outlives the group, which a failing stage leaves waited for.
    bool next_filled = false;
    tbb::task_group group;
    try {
        bool more = fill(at(0));
        std::size_t filled = more ? 1 : 0;
        for (std::size_t k = 0; k < filled + 2; ++k) {
            if (k < filled) group.run([&batch = at(k), &convert] { batch.convert(convert); });
            if (k >= 2) group.run([&batch = at(k - 2), &take_after] { batch.take(take_after); });
            next_filled = false;
            if (more)
                group.run([&batch = at(k + 1), &fill, &next_filled] { next_filled = fill(batch); });
            if (k >= 1 && k <= filled) at(k - 1).take(take);
            group.wait();
            if (more) {
                more = next_filled;
                if (more) ++filled;
            }
        }
    } catch (...) {
        group.cancel();
        group.wait();
        throw;
    }
}

}  // namespace util
