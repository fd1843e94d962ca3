#include "metrics/histogram.h"

#include <algorithm>
#include <cmath>

namespace tarnwick::metrics {

namespace {

std::vector<double> UsableBounds(std::vector<double> bounds) {
  std::vector<double> kept;
  kept.reserve(bounds.size());
  for (const double bound : bounds) {
    if (!std::isfinite(bound)) continue;
    if (!kept.empty() && !(bound > kept.back())) continue;
    kept.push_back(bound);
  }
  return kept;
}

}  // namespace

Histogram::Histogram(std::vector<double> upper_bounds)
    : bounds_(UsableBounds(std::move(upper_bounds))),
      counts_(new std::atomic<uint64_t>[bounds_.size() + 1]) {
  for (size_t i = 0; i <= bounds_.size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

void Histogram::Observe(double value) {
  // First bound >= value; a NaN compares false everywhere and goes to +Inf.
  const size_t bucket = static_cast<size_t>(
      std::find_if(bounds_.begin(), bounds_.end(), [value](double bound) { return value <= bound; }) -
      bounds_.begin());
  counts_[bucket].fetch_add(1, std::memory_order_relaxed);
  if (!std::isnan(value)) sum_.fetch_add(value, std::memory_order_relaxed);
}

HistogramSnapshot Histogram::Take() const {
  HistogramSnapshot s;
  s.upper_bounds = bounds_;
  s.counts.resize(bounds_.size() + 1);
  for (size_t i = 0; i <= bounds_.size(); ++i) s.counts[i] = counts_[i].load(std::memory_order_relaxed);
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

std::vector<double> ExponentialBounds(double start, double factor, size_t count) {
  std::vector<double> bounds;
  if (!(start > 0) || !(factor > 1) || !std::isfinite(start) || !std::isfinite(factor)) return bounds;
  bounds.reserve(count);
  double bound = start;
  for (size_t i = 0; i < count && std::isfinite(bound); ++i) {
    bounds.push_back(bound);
    bound *= factor;
  }
  return bounds;
}

}  // namespace tarnwick::metrics
