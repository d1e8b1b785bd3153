/*
 * Appends zero-padded numbers, and date and time stamps built from them, to a caller's string.
 */
#include "format.h"

#include <charconv>

namespace picstamp {

void appendTwoDigits(std::string& out, long value) {
  if (value >= 0 && value < 100) {
    const char digits[2] = {static_cast<char>('0' + value / 10),
                            static_cast<char>('0' + value % 10)};
    out.append(digits, 2);
    return;
  }
  // A 64-bit long takes at most 20 characters with its sign, so the conversion always fits and
  // needs no error check.
  char digits[24];
  const auto result =
      std::to_chars(std::begin(digits), std::end(digits), value);
  out.append(digits, result.ptr);
}

void appendDateTime(std::string& out, const std::tm& time, char dateSeparator,
                    std::string_view between, char timeSeparator) {
  appendTwoDigits(out, time.tm_year);
  out.push_back(dateSeparator);
  // tm_mon counts from 0, so January is appended as 01.
  appendTwoDigits(out, time.tm_mon + 1);
  out.push_back(dateSeparator);
  appendTwoDigits(out, time.tm_mday);
  out.append(between);
  appendTwoDigits(out, time.tm_hour);
  out.push_back(timeSeparator);
  appendTwoDigits(out, time.tm_min);
  out.push_back(timeSeparator);
  appendTwoDigits(out, time.tm_sec);
}

}  // namespace picstamp
