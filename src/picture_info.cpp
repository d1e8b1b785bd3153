#include "picture_info.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace picstamp {
namespace {

// The items checked, in the order they are checked.
enum class Failure {
  none,
  marker,
  timeDate,
  invalidTimeDate,
  flash,
  shutter,
  aperture,
  imageSize,
  macro,
};

void appendReport(Failure failure, std::string_view fileName,
                  std::string& out) {
  std::string_view verb = "does not contain";
  std::string_view item;
  std::string_view lineEnd = "\n";
  switch (failure) {
    case Failure::none: return;
    case Failure::marker:
      item = "Exposure";
      lineEnd = " \n";  // this line has always ended in a blank; keep it
      break;
    case Failure::timeDate: item = "Time and Date"; break;
    case Failure::invalidTimeDate:
      verb = "contains invalid";
      item = "Time and Date";
      break;
    case Failure::flash: item = "Flash"; break;
    case Failure::shutter: item = "Shutter"; break;
    case Failure::aperture: item = "Aperture"; break;
    case Failure::imageSize: item = "Image Size"; break;
    case Failure::macro: item = "Macro"; break;
  }
  out.append("Error: File ").append(fileName).append(" ").append(verb);
  out.append(" Olympus").append(lineEnd);
  out.append(item).append(" information\n");
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Seconds since the epoch from the TimeDate value: blanks and tabs, an
// optional sign, then decimal digits. Nothing for a count outside 1 to
// 2^31 - 1, so an overlong run is never taken as a wrapped value.
std::optional<std::int32_t> parseTimeDate(const char* at, const char* end) {
  while (at != end && (*at == ' ' || *at == '\t')) ++at;
  bool negative = false;
  if (at != end && (*at == '+' || *at == '-')) {
    negative = *at == '-';
    ++at;
  }
  constexpr std::int64_t largest = INT32_MAX;
  std::int64_t count = 0;
  for (; at != end && isDigit(*at); ++at) {
    count = std::min(count * 10 + (*at - '0'), largest + 1);
  }
  if (negative || count < 1 || count > largest) return std::nullopt;
  return static_cast<std::int32_t>(count);
}

std::tm utcCalendarTime(std::int32_t count) {
  using namespace std::chrono;
  const sys_seconds time{seconds{count}};
  const sys_days day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{time - day};
  std::tm tm{};
  tm.tm_year = static_cast<int>(date.year()) - 1900;
  tm.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
  tm.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
  tm.tm_hour = static_cast<int>(clock.hours().count());
  tm.tm_min = static_cast<int>(clock.minutes().count());
  tm.tm_sec = static_cast<int>(clock.seconds().count());
  tm.tm_wday = static_cast<int>(weekday{day}.c_encoding());
  tm.tm_yday = static_cast<int>((day - sys_days{date.year() / 1 / 1}).count());
  return tm;
}

// The leading run of digits and `punctuation` in the first 19 bytes.
std::string readValueText(const char* at, const char* end,
                          std::string_view punctuation) {
  const char* stop =
      at + std::min<std::ptrdiff_t>(end - at, maxValueTextLength);
  const char* p = at;
  while (p != stop &&
         (isDigit(*p) ||
          (*p != '\0' && punctuation.find(*p) != std::string_view::npos))) {
    ++p;
  }
  return {at, p};
}

bool readFlag(const char* at, const char* end) {
  return at != end && *at == '1';
}

Failure extract(const char* start, const char* end, PictureInfo& info) {
  const char* block = searchMemoryForString(start, end, pictureInfoKey);
  if (block == nullptr) return Failure::marker;

  // Every key is sought from the marker on, each at its first occurrence.
  auto valueOf = [&](std::string_view key) -> const char* {
    const char* found = searchMemoryForString(block, end, key);
    return found == nullptr ? nullptr : found + key.size();
  };

  const char* value = valueOf(timeDateKey);
  if (value == nullptr) return Failure::timeDate;
  const auto count = parseTimeDate(value, end);
  if (!count) return Failure::invalidTimeDate;
  info.captureTime = utcCalendarTime(*count);

  if ((value = valueOf(flashKey)) == nullptr) return Failure::flash;
  info.flashOn = readFlag(value, end);
  if ((value = valueOf(shutterKey)) == nullptr) return Failure::shutter;
  info.shutterText = readValueText(value, end, "");
  if ((value = valueOf(apertureKey)) == nullptr) return Failure::aperture;
  info.apertureText = readValueText(value, end, ".");
  if ((value = valueOf(imageSizeKey)) == nullptr) return Failure::imageSize;
  info.imageSizeText = readValueText(value, end, "-");
  if ((value = valueOf(macroKey)) == nullptr) return Failure::macro;
  info.macroOn = readFlag(value, end);
  return Failure::none;
}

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

const char* searchMemoryWith(SearchScan scan, const char* start,
                             const char* end, std::string_view key) {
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

bool extractPictureInfo(std::span<const char> image, std::string_view fileName,
                        PictureInfo& info, std::string& out) {
  const char* start = image.data();
  const Failure failure = extract(start, start + image.size(), info);
  appendReport(failure, fileName, out);
  return failure == Failure::none;
}

}  // namespace picstamp
