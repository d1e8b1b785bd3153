// Finding the camera's "[picture info]" block in a file and reading the
// capture time and exposure values from it.
#pragma once

#include <ctime>
#include <span>
#include <string>
#include <string_view>

namespace picstamp {

// The texts sought in a file image. Each value stands right behind its key.
inline constexpr std::string_view pictureInfoKey = "[picture info]";
inline constexpr std::string_view timeDateKey = "TimeDate=";
inline constexpr std::string_view shutterKey = "Shutter=";
inline constexpr std::string_view flashKey = "Flash=";
inline constexpr std::string_view imageSizeKey = "ImageSize=";
inline constexpr std::string_view apertureKey = "FNumber=F";
inline constexpr std::string_view macroKey = "Macro=";

/// The longest value text kept; the rest of a longer value is dropped.
inline constexpr std::size_t maxValueTextLength = 19;

/// One file's picture information. Holds copies only, so it outlives the
/// file image it was read from.
struct PictureInfo {
  std::tm captureTime{};      // UTC; tm_year counts from 1900, tm_mon from 0
  std::string shutterText;    // digits
  std::string apertureText;   // digits and '.'
  std::string imageSizeText;  // digits and '-'
  bool flashOn = false;
  bool macroOn = false;
};

/// Fills `info` from the picture-info block in `image`. On the first missing
/// or invalid item, appends its two-line report naming `fileName` to `out`
/// and returns false.
bool extractPictureInfo(std::span<const char> image, std::string_view fileName,
                        PictureInfo& info, std::string& out);

}  // namespace picstamp
