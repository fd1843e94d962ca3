// A histogram of observations (latencies in seconds, say) for the exposition
// writer.
//
// The upper bounds are fixed at construction: finite, strictly ascending;
// the +Inf bucket is always there beyond them. Bounds that break the rule
// are dropped (a NaN or infinite bound, one not above the one before), so a
// histogram is always usable. Observe is lock-free and may be called from
// any thread at once; an observation lands in the first bucket whose bound
// is at least the value (a NaN lands in +Inf and adds nothing to the sum).
// Take reads the counts one after the other without stopping observers, so a
// snapshot may miss observations made while it is taken, never count one
// twice; its total is the sum of its own bucket counts.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tarnwick::metrics {

struct HistogramSnapshot {
  std::vector<double> upper_bounds;  // finite, ascending
  // Observations per bucket, not cumulative: counts[i] for upper_bounds[i],
  // the last one (counts.size() == upper_bounds.size() + 1) for +Inf.
  std::vector<uint64_t> counts;
  double sum = 0;
};

class Histogram {
 public:
  explicit Histogram(std::vector<double> upper_bounds);
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  void Observe(double value);
  HistogramSnapshot Take() const;

  const std::vector<double>& upper_bounds() const { return bounds_; }

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // bounds_.size() + 1
  std::atomic<double> sum_{0};
};

// `count` bounds: start, start × factor, start × factor², ... (start > 0,
// factor > 1; otherwise none).
std::vector<double> ExponentialBounds(double start, double factor, size_t count);

}  // namespace tarnwick::metrics
