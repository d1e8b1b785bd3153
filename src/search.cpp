#include "search.h"

#include <bit>
#include <cstddef>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace picstamp {
namespace {

// The candidates [start, start + candidates) for `key`, one memchr per
// occurrence of its first byte.
const char* scanNarrow(const char* start, std::size_t candidates,
                       std::string_view key) {
  const char* const stop = start + candidates;
  while (start != stop) {
    const void* first =
        std::memchr(start, key.front(), static_cast<std::size_t>(stop - start));
    if (first == nullptr) return nullptr;
    const char* at = static_cast<const char*>(first);
    if (std::memcmp(at + 1, key.data() + 1, key.size() - 1) == 0) return at;
    start = at + 1;
  }
  return nullptr;
}

#if defined(__x86_64__)
// The wide scans filter a block of candidates at once by the key's first and
// last bytes, which in camera data leaves about one position in 65,536 to
// compare in full. A block is scanned only when all its candidates' last
// bytes lie inside the range, so no load passes the end. They return how
// many candidates they scanned and set `found` on a match.

// The first candidate in `mask` (bit i: the block's i-th position) at which
// the whole key stands.
inline const char* confirm(const char* block, unsigned mask,
                           std::string_view key) {
  for (; mask != 0; mask &= mask - 1) {
    const char* candidate = block + std::countr_zero(mask);
    if (std::memcmp(candidate + 1, key.data() + 1, key.size() - 2) == 0) {
      return candidate;
    }
  }
  return nullptr;
}

std::size_t scanWideSse2(const char* start, std::size_t candidates,
                         std::string_view key, const char*& found) {
  const __m128i first = _mm_set1_epi8(key.front());
  const __m128i last = _mm_set1_epi8(key.back());
  const std::size_t tail = key.size() - 1;
  std::size_t at = 0;
  for (; at + 16 <= candidates; at += 16) {
    const auto* heads = reinterpret_cast<const __m128i*>(start + at);
    const auto* tails = reinterpret_cast<const __m128i*>(start + at + tail);
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_and_si128(_mm_cmpeq_epi8(_mm_loadu_si128(heads), first),
                      _mm_cmpeq_epi8(_mm_loadu_si128(tails), last))));
    if (mask != 0 && (found = confirm(start + at, mask, key)) != nullptr) {
      return at;
    }
  }
  return at;
}

__attribute__((target("avx2"))) inline __m256i hitsAvx2(const char* at,
                                                        std::size_t tail,
                                                        __m256i first,
                                                        __m256i last) {
  const auto* heads = reinterpret_cast<const __m256i*>(at);
  const auto* tails = reinterpret_cast<const __m256i*>(at + tail);
  return _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_loadu_si256(heads), first),
                          _mm256_cmpeq_epi8(_mm256_loadu_si256(tails), last));
}

// Four vectors a step: one test and branch for 128 candidates.
__attribute__((target("avx2"))) std::size_t scanWideAvx2(const char* start,
                                                         std::size_t candidates,
                                                         std::string_view key,
                                                         const char*& found) {
  const __m256i first = _mm256_set1_epi8(key.front());
  const __m256i last = _mm256_set1_epi8(key.back());
  const std::size_t tail = key.size() - 1;
  std::size_t at = 0;
  for (; at + 128 <= candidates; at += 128) {
    const __m256i hits[4] = {hitsAvx2(start + at, tail, first, last),
                             hitsAvx2(start + at + 32, tail, first, last),
                             hitsAvx2(start + at + 64, tail, first, last),
                             hitsAvx2(start + at + 96, tail, first, last)};
    const __m256i any = _mm256_or_si256(_mm256_or_si256(hits[0], hits[1]),
                                        _mm256_or_si256(hits[2], hits[3]));
    if (_mm256_testz_si256(any, any)) continue;
    for (std::size_t i = 0; i < 4; ++i) {
      const auto mask = static_cast<unsigned>(_mm256_movemask_epi8(hits[i]));
      if ((found = confirm(start + at + 32 * i, mask, key)) != nullptr) {
        return at;
      }
    }
  }
  return at;
}
#endif

}  // namespace

namespace detail {

const char* searchMemoryWith([[maybe_unused]] SearchScan scan,
                             const char* start, const char* end,
                             std::string_view key) {
  const auto size = static_cast<std::size_t>(end - start);
  if (size < key.size()) return nullptr;
  const std::size_t candidates = size - key.size() + 1;
  std::size_t scanned = 0;
#if defined(__x86_64__)
  if (scan == SearchScan::best) {
    scan = __builtin_cpu_supports("avx2") ? SearchScan::avx2 : SearchScan::sse2;
  }
  const char* found = nullptr;
  if (key.size() >= 2 && scan != SearchScan::narrow) {
    scanned = scan == SearchScan::avx2
                  ? scanWideAvx2(start, candidates, key, found)
                  : scanWideSse2(start, candidates, key, found);
    if (found != nullptr) return found;
  }
#endif
  return scanNarrow(start + scanned, candidates - scanned, key);
}

}  // namespace detail

const char* searchMemoryForString(const char* start, const char* end,
                                  std::string_view key) {
  return detail::searchMemoryWith(detail::SearchScan::best, start, end, key);
}

}  // namespace picstamp
