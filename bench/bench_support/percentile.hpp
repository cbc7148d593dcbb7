#pragma once
// The percentile of a run's samples, for benchmarks that time both sides of
// a comparison in turns and report each side's median.
#include <algorithm>
#include <cstddef>
#include <vector>

namespace quaverlin::bench_support {

// The sample below which `fraction` of them lie (0.5: the median).
inline double percentile(std::vector<double> samples, double fraction) {
  std::sort(samples.begin(), samples.end());
  const auto at = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[std::min(at, samples.size() - 1)];
}

}  // namespace quaverlin::bench_support
