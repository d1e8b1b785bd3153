// Small text builders shared by the messages, names and comments.
#pragma once

#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>

namespace picstamp {

/// Appends every piece to `out`, in order: the messages and the comment
/// text are built of such pieces.
inline void appendAll(std::string& out,
                      std::initializer_list<std::string_view> pieces) {
  for (std::string_view piece : pieces) out.append(piece);
}

/// Appends `value` in decimal with at least two digits, as "%02d" does.
void appendTwoDigits(std::string& out, long value);

/// Appends year-month-day, `between`, hour-minute-second of `time`, the
/// date's fields joined by `dateSeparator` and the time's by
/// `timeSeparator`. The year is tm_year itself (99, 100, 101, ...), never
/// cut to two digits.
void appendDateTime(std::string& out, const std::tm& time, char dateSeparator,
                    std::string_view between, char timeSeparator);

}  // namespace picstamp
