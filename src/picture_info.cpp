/*
 * Reads a picture's capture time and exposure values from the text block in its file image.
 * extractPictureInfo lets extract find the marker and then each key, stopping at the first item
 * that is missing or invalid, and appendReport turns that one Failure into the report text. Values
 * are parsed in place with the image's end as the limit, since the text need not be terminated.
 */
#include "picture_info.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

#include "search.h"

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

// A missing flash value in a.jpg gives "Error: File a.jpg does not contain Olympus", then "Flash
// information". With none it returns before appending, so the caller need not test for success
// first.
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
    // Once past the largest value the count is held at 2^31, so the next product stays far below
    // the 64-bit limit however many digits follow.
    count = std::min(count * 10 + (*at - '0'), largest + 1);
  }
  // A value without digits leaves the count at 0 and so fails here too.
  if (negative || count < 1 || count > largest) return std::nullopt;
  return static_cast<std::int32_t>(count);
}

// Calendar arithmetic alone, so the machine's time zone plays no part: 86400 gives 2 January 1970,
// 00:00:00, with tm_yday 1.
std::tm utcCalendarTime(std::int32_t count) {
  using namespace std::chrono;
  const sys_seconds time{seconds{count}};
  const sys_days day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{time - day};
  std::tm tm{};
  // The year 2000 is stored as 100.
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
  // Never beyond end, even when the image stops within the value.
  const char* stop =
      at + std::min<std::ptrdiff_t>(end - at, maxValueTextLength);
  const char* p = at;
  while (p != stop &&
         (isDigit(*p) ||
          (*p != '\0' && punctuation.find(*p) != std::string_view::npos))) {
    ++p;
  }
  // A value that begins with some other character gives an empty text, which extract does not
  // treat as a failure.
  return {at, p};
}

// Only the first character counts: 1 means on, while another character or the end of the image
// means off.
bool readFlag(const char* at, const char* end) {
  return at != end && *at == '1';
}

// The order of the checks decides which failure is reported when several items are missing. Fields
// filled before a failure keep their new values.
Failure extract(const char* start, const char* end, PictureInfo& info) {
  const char* block = searchMemoryForString(start, end, pictureInfoKey);
  if (block == nullptr) return Failure::marker;

  // Every key is sought from the marker on, each at its first occurrence.
  auto valueOf = [&](std::string_view key) -> const char* {
    const char* found = searchMemoryForString(block, end, key);
    // This may equal end when the image stops right behind the key; the readers test for that
    // before they read a byte.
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
  // Digits only here; the aperture also admits a dot and the image size a hyphen, so 2.8 and
  // 1024-768 stay whole.
  info.shutterText = readValueText(value, end, "");
  if ((value = valueOf(apertureKey)) == nullptr) return Failure::aperture;
  info.apertureText = readValueText(value, end, ".");
  if ((value = valueOf(imageSizeKey)) == nullptr) return Failure::imageSize;
  info.imageSizeText = readValueText(value, end, "-");
  if ((value = valueOf(macroKey)) == nullptr) return Failure::macro;
  info.macroOn = readFlag(value, end);
  return Failure::none;
}

}  // namespace

bool extractPictureInfo(std::span<const char> image, std::string_view fileName,
                        PictureInfo& info, std::string& out) {
  const char* start = image.data();
  const Failure failure = extract(start, start + image.size(), info);
  appendReport(failure, fileName, out);
  return failure == Failure::none;
}

}  // namespace picstamp
