#pragma once
// What the colour and scaling kernel tests share: noise pictures and the fast kernels to
// compare with the scalar ones.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "qk_encode/convert.h"

namespace qk_encode::test_support {

// Random bytes, a third of them at the extremes 0 and 255 so that clamping is exercised.
class Noise {
 public:
  explicit Noise(std::uint32_t seed) : seed_(seed) {}
  std::uint8_t next() {
    seed_ = seed_ * 1664525u + 1013904223u;
    const std::uint8_t value = static_cast<std::uint8_t>(seed_ >> 24);
    switch ((seed_ >> 8) % 6) {
      case 0:
        return 0;
      case 1:
        return 255;
      default:
        return value;
    }
  }
  void fill(std::vector<std::uint8_t>& bytes) {
    for (auto& b : bytes) b = next();
  }

 private:
  std::uint32_t seed_;
};

// SSE2, and AVX2 where the processor has it.
inline std::vector<ConvertKernel> fast_kernels() {
  std::vector<ConvertKernel> kernels;
  const ConvertKernel before = convert_kernel();
  for (ConvertKernel k : {ConvertKernel::Sse2, ConvertKernel::Avx2}) {
    if (set_convert_kernel(k) == k) kernels.push_back(k);
  }
  set_convert_kernel(before);
  if (kernels.size() < 2) std::printf("note: this processor has no AVX2; only SSE2 compared\n");
  return kernels;
}

}  // namespace qk_encode::test_support
