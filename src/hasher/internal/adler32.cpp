#include "hasher/internal/adler32.h"

#include <algorithm>
#include <array>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TALLOWMERE_ADLER32_X86 1
#endif

namespace tallowmere::hasher::internal {
namespace {

constexpr std::uint32_t base = 65521;
// Bytes the scalar sums can take before b may pass 2^32 - 1 (with a, b < base at the start).
constexpr std::size_t scalar_run = 5552;

std::uint32_t adler32_scalar(std::uint32_t adler, const unsigned char* p, std::size_t n) noexcept {
  std::uint32_t a = adler & 0xffff;
  std::uint32_t b = adler >> 16;
  while (n > 0) {
    auto run = std::min(n, scalar_run);
    n -= run;
    for (; run >= 8; run -= 8, p += 8) {
      a += p[0]; b += a;
      a += p[1]; b += a;
      a += p[2]; b += a;
      a += p[3]; b += a;
      a += p[4]; b += a;
      a += p[5]; b += a;
      a += p[6]; b += a;
      a += p[7]; b += a;
    }
    for (; run > 0; --run, ++p) {
      a += *p;
      b += a;
    }
    a %= base;
    b %= base;
  }
  return (b << 16) | a;
}

#if TALLOWMERE_ADLER32_X86

// A vector run of k chunks of W bytes, started from (a, b):
//   a' = a + S,   b' = b + k*W*a + W*P + V
// where S is the sum of all bytes, P the sum over chunks of the bytes of the chunks before it,
// and V the sum of each byte weighted W .. 1 by its place in its chunk. The lanes hold 32-bit
// partial sums; runs are short enough that none can wrap (the worst, P, stays under 2^31).
constexpr std::size_t vector_run_chunks = 1024;

struct run_sums_t {
  std::uint64_t bytes = 0, before = 0, weighted = 0;
};

template <std::size_t Lanes>
run_sums_t add_lanes(const std::uint32_t (&s)[Lanes], const std::uint32_t (&p)[Lanes],
                     const std::uint32_t (&v)[Lanes]) noexcept {
  run_sums_t sums;
  for (std::size_t i = 0; i < Lanes; ++i) {
    sums.bytes += s[i];
    sums.before += p[i];
    sums.weighted += v[i];
  }
  return sums;
}

/// (a, b) after a vector run of `chunks` chunks of `width` bytes.
void end_run(std::uint32_t& a, std::uint32_t& b, std::size_t width, std::size_t chunks, const run_sums_t& sums) noexcept {
  std::uint64_t b64 = b + std::uint64_t{a} * chunks * width + width * sums.before + sums.weighted;
  a = static_cast<std::uint32_t>((a + sums.bytes) % base);
  b = static_cast<std::uint32_t>(b64 % base);
}

__attribute__((target("avx2"))) std::uint32_t adler32_avx2(std::uint32_t adler, const unsigned char* p,
                                                            std::size_t n) noexcept {
  std::uint32_t a = adler & 0xffff;
  std::uint32_t b = adler >> 16;
  const __m256i weights = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15,
                                           14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  const __m256i ones = _mm256_set1_epi16(1);
  const __m256i zero = _mm256_setzero_si256();
  while (n >= 32) {
    auto chunks = std::min(n / 32, vector_run_chunks);
    __m256i sums = zero, before = zero, weighted = zero;
    for (std::size_t i = 0; i < chunks; ++i, p += 32) {
      __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      before = _mm256_add_epi32(before, sums);
      sums = _mm256_add_epi32(sums, _mm256_sad_epu8(bytes, zero));
      weighted = _mm256_add_epi32(weighted, _mm256_madd_epi16(_mm256_maddubs_epi16(bytes, weights), ones));
    }
    n -= chunks * 32;
    std::uint32_t s[8], pb[8], v[8];
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(s), sums);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(pb), before);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(v), weighted);
    end_run(a, b, 32, chunks, add_lanes(s, pb, v));
  }
  return adler32_scalar((b << 16) | a, p, n);
}

__attribute__((target("ssse3"))) std::uint32_t adler32_ssse3(std::uint32_t adler, const unsigned char* p,
                                                              std::size_t n) noexcept {
  std::uint32_t a = adler & 0xffff;
  std::uint32_t b = adler >> 16;
  const __m128i weights = _mm_setr_epi8(16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  const __m128i ones = _mm_set1_epi16(1);
  const __m128i zero = _mm_setzero_si128();
  while (n >= 16) {
    auto chunks = std::min(n / 16, vector_run_chunks);
    __m128i sums = zero, before = zero, weighted = zero;
    for (std::size_t i = 0; i < chunks; ++i, p += 16) {
      __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      before = _mm_add_epi32(before, sums);
      sums = _mm_add_epi32(sums, _mm_sad_epu8(bytes, zero));
      weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_maddubs_epi16(bytes, weights), ones));
    }
    n -= chunks * 16;
    std::uint32_t s[4], pb[4], v[4];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(s), sums);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pb), before);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v), weighted);
    end_run(a, b, 16, chunks, add_lanes(s, pb, v));
  }
  return adler32_scalar((b << 16) | a, p, n);
}

std::span<const adler32_path_t> compiled_paths() noexcept {
  // Built on first use: callers may hash from static initialisers of other files.
  static const auto paths = [] {
    __builtin_cpu_init();
    return std::array<adler32_path_t, 3>{{
        {"scalar", &adler32_scalar, true},
        {"ssse3", &adler32_ssse3, __builtin_cpu_supports("ssse3") != 0},
        {"avx2", &adler32_avx2, __builtin_cpu_supports("avx2") != 0},
    }};
  }();
  return paths;
}

#else

std::span<const adler32_path_t> compiled_paths() noexcept {
  static const std::array<adler32_path_t, 1> paths = {{{"scalar", &adler32_scalar, true}}};
  return paths;
}

#endif

adler32_fn_t best_path() noexcept {
  adler32_fn_t best = &adler32_scalar;
  for (const auto& path : compiled_paths())
    if (path.supported)
      best = path.fn;
  return best;
}

} // namespace

std::uint32_t adler32(std::uint32_t adler, const unsigned char* data, std::size_t length) noexcept {
  static const adler32_fn_t chosen = best_path();
  return chosen(adler, data, length);
}

std::span<const adler32_path_t> adler32_paths() noexcept { return compiled_paths(); }

} // namespace tallowmere::hasher::internal
