// Finding a text in a file image: the search that the picture-info
// extraction makes for its marker and each of its keys. A file of several
// megabytes without the marker is scanned whole, so the search filters
// blocks of 16 or 128 positions at a time with SSE2 or AVX2.
#pragma once

#include <string_view>

namespace picstamp {

/// The first (lowest) position in [start, end) at which every byte of `key`
/// lies inside the range; null when there is none. Reads nothing at or past
/// `end`. `key` must not be empty.
const char* searchMemoryForString(const char* start, const char* end,
                                  std::string_view key);

namespace detail {
/// The ways the search can scan; `best` is the widest this processor has.
/// The others are there so that tests can check each against the rest.
enum class SearchScan { narrow, sse2, avx2, best };
const char* searchMemoryWith(SearchScan scan, const char* start,
                             const char* end, std::string_view key);
}  // namespace detail

}  // namespace picstamp
