// Replays inputs as extract_fuzzer reads them, without libFuzzer, and prints
// what each gives: where the search finds the input's key, and what the
// extraction makes of it. Built for every architecture, so that the byte
// search (SIMD on x86-64, portable elsewhere) can be shown to answer alike
// on each: the printed lines must be the same everywhere.
//
//   fuzz-replay FILE...
//
// Each file is replayed as it is, then as variants made from it with a
// fixed generator (the same on every machine): the file behind each of the
// extraction's keys, its halves, and bytes changed at random places. Exits
// 1 when any scan disagrees with a plain search.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "picture_info.h"
#include "search.h"

namespace {

using picstamp::detail::SearchScan;

// Where `key`, taken as extract_fuzzer takes it, stands in the rest;
// -1 when nowhere. Sets `agrees` false when a scan finds something else.
long long searched(std::string_view input, bool& agrees) {
  if (input.size() < 2) return -1;
  const std::size_t keyLength = std::min<std::size_t>(
      1 + static_cast<unsigned char>(input[0]) % 16, input.size() - 1);
  const std::string_view key = input.substr(1, keyLength);
  const char* start = input.data() + 1 + keyLength;
  const char* end = input.data() + input.size();
  const char* reference = std::search(start, end, key.begin(), key.end());
  const char* expected = reference == end ? nullptr : reference;
  std::vector<SearchScan> scans = {SearchScan::best, SearchScan::narrow};
#if defined(__x86_64__)
  scans.push_back(SearchScan::sse2);
  if (__builtin_cpu_supports("avx2")) scans.push_back(SearchScan::avx2);
#endif
  for (const SearchScan scan : scans) {
    if (picstamp::detail::searchMemoryWith(scan, start, end, key) != expected) {
      agrees = false;
    }
  }
  return expected == nullptr ? -1 : expected - start;
}

// The extraction's outcome on one line.
std::string extracted(std::string_view input) {
  picstamp::PictureInfo info;
  std::string out;
  if (!picstamp::extractPictureInfo({input.data(), input.size()}, "f.jpg", info,
                                    out)) {
    std::replace(out.begin(), out.end(), '\n', '|');
    return out;
  }
  const std::tm& tm = info.captureTime;
  char time[64];
  std::snprintf(time, sizeof time, "%d-%d-%d %d:%d:%d", tm.tm_year, tm.tm_mon,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return std::string("ok ") + time + " " + info.shutterText + " " +
         info.apertureText + " " + info.imageSizeText + " " +
         (info.flashOn ? "flash" : "-") + " " + (info.macroOn ? "macro" : "-");
}

// xorshift64: the same numbers on every machine.
std::uint64_t next(std::uint64_t& state) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

std::vector<std::string> variants(const std::string& file) {
  // The keys the extraction looks for, and a text no picture holds.
  constexpr std::string_view keys[] = {
      "[picture info]", "TimeDate=", "Shutter=", "FNumber=F",     "ImageSize=",
      "Flash=",         "Macro=",    "\r\n",     "none such here"};
  std::vector<std::string> made;
  for (const std::string_view key : keys) {
    made.push_back(static_cast<char>(key.size() - 1) + std::string(key) + file);
  }
  made.push_back(file.substr(0, file.size() / 2));
  made.push_back(file.substr(file.size() / 2));
  std::uint64_t state = 0x9E3779B97F4A7C15ULL ^ file.size();
  // Sixteen variants, each with eight bytes changed: enough to break each
  // part of a block in some of them.
  for (int variant = 0; variant < 16 && !file.empty(); ++variant) {
    std::string changed = file;
    for (int i = 0; i < 8; ++i) {
      changed[static_cast<std::size_t>(next(state) % changed.size())] =
          static_cast<char>(next(state) & 0xFF);
    }
    made.push_back(changed);
  }
  return made;
}

}  // namespace

int main(int argc, char** argv) {
  bool agrees = true;
  for (int i = 1; i < argc; ++i) {
    std::ifstream stream(argv[i], std::ios::binary);
    if (!stream) {
      std::fprintf(stderr, "fuzz-replay: cannot read %s\n", argv[i]);
      return 2;
    }
    const std::string file(std::istreambuf_iterator<char>(stream), {});
    std::vector<std::string> inputs = variants(file);
    inputs.insert(inputs.begin(), file);
    for (std::size_t k = 0; k < inputs.size(); ++k) {
      std::printf("%s#%zu %lld %s\n", argv[i], k, searched(inputs[k], agrees),
                  extracted(inputs[k]).c_str());
    }
  }
  if (!agrees) std::fprintf(stderr, "fuzz-replay: a scan disagrees\n");
  return agrees ? 0 : 1;
}
