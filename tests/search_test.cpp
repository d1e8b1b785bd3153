#include "search.h"

#include <gtest/gtest.h>

#include <string>

namespace picstamp {
namespace {

constexpr std::size_t notFound = std::string::npos;

using detail::SearchScan;
const SearchScan everyScan[] = {SearchScan::narrow, SearchScan::sse2,
                                SearchScan::avx2, SearchScan::best};

bool processorHas(SearchScan scan) {
#if defined(__x86_64__)
  return scan != SearchScan::avx2 || __builtin_cpu_supports("avx2");
#else
  return scan == SearchScan::narrow || scan == SearchScan::best;
#endif
}

// Searches `range` in a buffer that goes on with `beyond`, so that a match
// needing bytes past the end of the range shows up as a fault.
std::size_t search(SearchScan scan, std::string_view range,
                   std::string_view key, std::string_view beyond = "") {
  const std::string buffer = std::string(range) + std::string(beyond);
  const char* found = detail::searchMemoryWith(
      scan, buffer.data(), buffer.data() + range.size(), key);
  return found == nullptr ? notFound
                          : static_cast<std::size_t>(found - buffer.data());
}

TEST(SearchMemoryForString, FindsTheLowestWholeMatchInsideTheRange) {
  struct Case {
    std::string_view range, key, beyond;
    std::size_t expected;
  } const cases[] = {
      {"", "ab", "ab", notFound},
      {"a", "ab", "b", notFound},  // the key's last byte would lie past the end
      {"xxab", "ab", "", 2},       // match ending on the last byte
      {"aab", "ab", "", 1},        // a failed partial match is retried one on
      {"abab", "ab", "", 0},
      {"AB ab", "ab", "", 3},  // case counts
      {std::string_view("\0ab\0", 4), "ab", "", 1},
      {"[picture infx][picture info]", "[picture info]", "", 14},
      {"\xFF\xEC\xFF", "\xFF\xEC", "", 0},
  };
  for (const SearchScan scan : everyScan) {
    if (!processorHas(scan)) continue;
    for (const Case& c : cases) {
      EXPECT_EQ(search(scan, c.range, c.key, c.beyond), c.expected)
          << "key " << c.key << " in " << c.range;
    }
  }
}

// The wide scans take blocks of 16 to 128 positions: matches and near
// misses at every place around the blocks' edges and the range's end.
TEST(SearchMemoryForString, EveryScanFindsWhatThePlainOneFinds) {
  const std::string key = "[picture info]";
  const std::string nearMiss = "[picture infx]";
  for (std::size_t size = 0; size <= 300; size += 7) {
    for (std::size_t at = 0; at + key.size() <= size; at += 5) {
      std::string range(size, '[');
      range.replace(at, key.size(), key);
      if (at >= key.size())
        range.replace(at - key.size(), key.size(), nearMiss);
      const std::string cut = range.substr(0, size - 1);  // the key cut short
      for (const SearchScan scan : everyScan) {
        if (!processorHas(scan)) continue;
        EXPECT_EQ(search(scan, range, key), at) << size << " " << at;
        EXPECT_EQ(search(scan, cut, key, "]"),
                  at + key.size() < size ? at : notFound)
            << size << " " << at;
      }
    }
  }
}

}  // namespace
}  // namespace picstamp
