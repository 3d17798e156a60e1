#pragma once

// The median and 95th percentile of a step timed over many rounds, for the
// desktop benches.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

struct Figures {
  double p50_ms = 0, p95_ms = 0;
};

template <class Step>
Figures measure(int rounds, Step step) {
  std::vector<double> ms;
  ms.reserve(static_cast<std::size_t>(rounds));
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    step(i);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 95 / 100)]};
}
