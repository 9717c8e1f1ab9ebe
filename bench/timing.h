// Small pieces the cipher benchmarks share: a median timer and byte views of
// strings for OpenSSL's calls.
#ifndef OMBRIX_BENCH_TIMING_H_
#define OMBRIX_BENCH_TIMING_H_

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace ombrix::bench {

// Median wall time of `runs` calls of `fn`, in milliseconds, after one warm-up call.
// REQUIRES: runs > 0.
inline double MedianMs(int runs, const std::function<void()>& fn) {
  fn();
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// The bytes of `s` as OpenSSL takes them.
inline unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
inline const unsigned char* Bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace ombrix::bench

#endif  // OMBRIX_BENCH_TIMING_H_
