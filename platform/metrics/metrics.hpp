#pragma once
// Counters, gauges and histograms that cost no lock on the hot path.
//
// Design: every metric keeps kShards rows of atomic cells. A thread picks its row once
// (round-robin on its first use) and only adds into that row; rows start on their own cache
// lines, so threads on different rows never contend for a line. A reader sums the rows. A sum
// may lag increments that are under way, but a cell is never torn and a counter never goes
// back. Adds release and sums acquire (both free on x86), so a reader that sees a gauge's
// decrement also sees the increment that came before it on that thread. Threads that share a row
// (more threads than rows) still count correctly: the cells are atomic, they merely share a line.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace platform::metrics {

inline constexpr std::size_t kShards = 32;

// A fixed number of slots, each a sum over the rows.
class ShardedCounts {
  public:
    explicit ShardedCounts(std::size_t slots);

    void Add(std::size_t slot, std::uint64_t amount = 1) {
        at(shardIndex() * stride_ + slot).fetch_add(amount, std::memory_order_release);
    }
    std::uint64_t Sum(std::size_t slot) const;
    std::size_t Slots() const { return slots_; }

  private:
    struct alignas(8) cell {
        std::atomic<std::uint64_t> value{0};
    };
    struct alignas(64) line {
        std::array<cell, 8> cells;
    };
    static_assert(sizeof(line) == 64);
    static constexpr std::size_t kCellsPerLine = 8;
    static std::size_t shardIndex();
    std::atomic<std::uint64_t>& at(std::size_t index) {
        return lines_[index / kCellsPerLine].cells[index % kCellsPerLine].value;
    }
    const std::atomic<std::uint64_t>& at(std::size_t index) const {
        return lines_[index / kCellsPerLine].cells[index % kCellsPerLine].value;
    }

    std::size_t slots_;
    std::size_t stride_;  // cells per row, whole cache lines
    std::vector<line> lines_;
};

class Counter {
  public:
    Counter() : counts_(1) {}
    void Add(std::uint64_t amount = 1) { counts_.Add(0, amount); }
    std::uint64_t Value() const { return counts_.Sum(0); }

  private:
    ShardedCounts counts_;
};

// Goes up and down; kept as two monotonic sums, so the rows never need a signed cell.
class Gauge {
  public:
    Gauge() : counts_(2) {}
    void Increment() { counts_.Add(0); }
    void Decrement() { counts_.Add(1); }
    std::int64_t Value() const;

  private:
    ShardedCounts counts_;
};

// Observations in seconds, counted per bucket; the sum is kept in nanoseconds.
class Histogram {
  public:
    // Upper bounds in ascending order; +Inf is implied.
    explicit Histogram(std::vector<double> bounds);
    // The default buckets of Prometheus' client libraries, 5 ms to 10 s.
    Histogram();

    void Observe(std::chrono::nanoseconds duration);

    struct Snapshot {
        std::vector<double> bounds;
        std::vector<std::uint64_t> cumulative;  // per bound, then +Inf (the count)
        double sumSeconds = 0;
    };
    Snapshot Read() const;

  private:
    std::vector<double> bounds_;
    ShardedCounts counts_;  // one slot per bound, one for +Inf, then the sum
};

// Counts of HTTP status codes 100 to 599; a code above (the writer allows up to 999) counts as
// 599.
class StatusCounts {
  public:
    StatusCounts() : counts_(kLast - kFirst + 1) {}
    void Add(int status);
    // (status, count) of every status seen, in ascending order.
    std::vector<std::pair<int, std::uint64_t>> Read() const;

  private:
    static constexpr int kFirst = 100;
    static constexpr int kLast = 599;
    ShardedCounts counts_;
};

}  // namespace platform::metrics
