// Any bytes as a file image: the extraction must neither crash nor read past
// the image, and what it accepts must be well formed. The same bytes also
// check the search against a plain reference.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "picture_info.h"
#include "search.h"

namespace {

bool onlyOf(const std::string& text, std::string_view allowed) {
  return text.size() <= picstamp::maxValueTextLength &&
         std::all_of(text.begin(), text.end(), [&](char c) {
           return (c >= '0' && c <= '9') ||
                  allowed.find(c) != std::string_view::npos;
         });
}

void check(bool condition) {
  if (!condition) std::abort();
}

void checkExtraction(const char* image, std::size_t size) {
  picstamp::PictureInfo info;
  std::string out;
  if (picstamp::extractPictureInfo({image, size}, "f.jpg", info, out)) {
    check(out.empty());
    check(onlyOf(info.shutterText, ""));
    check(onlyOf(info.apertureText, "."));
    check(onlyOf(info.imageSizeText, "-"));
    const std::tm& tm = info.captureTime;
    check(tm.tm_year >= 70 && tm.tm_year <= 138);
    check(tm.tm_mon >= 0 && tm.tm_mon <= 11 && tm.tm_mday >= 1 &&
          tm.tm_mday <= 31);
    check(tm.tm_hour <= 23 && tm.tm_min <= 59 && tm.tm_sec <= 59);
  } else {
    check(out.starts_with("Error: File f.jpg ") &&
          std::count(out.begin(), out.end(), '\n') == 2);
  }
}

// The first byte picks a key length; that many bytes are the key, the rest
// the range. Every scan must find what a plain search finds.
void checkSearch(const char* data, std::size_t size) {
  if (size < 2) return;
  const std::size_t keyLength = std::min<std::size_t>(
      1 + static_cast<unsigned char>(data[0]) % 16, size - 1);
  const std::string_view key(data + 1, keyLength);
  const char* start = data + 1 + keyLength;
  const char* end = data + size;
  const char* reference = std::search(start, end, key.begin(), key.end());
  const char* expected = reference == end ? nullptr : reference;
  using picstamp::detail::SearchScan;
  check(picstamp::searchMemoryForString(start, end, key) == expected);
  check(picstamp::detail::searchMemoryWith(SearchScan::narrow, start, end,
                                           key) == expected);
#if defined(__x86_64__)
  check(picstamp::detail::searchMemoryWith(SearchScan::sse2, start, end, key) ==
        expected);
  if (__builtin_cpu_supports("avx2")) {
    check(picstamp::detail::searchMemoryWith(SearchScan::avx2, start, end,
                                             key) == expected);
  }
#endif
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  checkExtraction(bytes, size);
  checkSearch(bytes, size);
  return 0;
}
