#pragma once
// Extra statistics over a benchmark's repetitions, beside the library's
// mean, median and spread: ->ComputeStatistics("min", kovbench::min_of).
#include <algorithm>
#include <vector>

namespace kovbench {

inline double min_of(const std::vector<double>& values) {
    return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
}

inline double max_of(const std::vector<double>& values) {
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

}  // namespace kovbench
