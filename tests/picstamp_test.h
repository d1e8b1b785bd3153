// A fixture for tests that run the built picstamp in a scratch directory.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "process.h"
#include "sample_jpeg.h"
#include "scratch.h"

namespace picstamp::test {

/// Where picstamp keeps a picture's exposure summary.
inline constexpr const char* commentAttribute = "user..COMMENTS";

/// The stored value: EAT_MVMT, code page 0, one EAT_ASCII entry, the text.
inline std::string attributeValue(std::string_view text) {
  std::string value("\xDF\xFF\x00\x00\x01\x00\xFD\xFF", 8);
  value.push_back(static_cast<char>(text.size() & 0xFF));
  value.push_back(static_cast<char>(text.size() >> 8));
  return value.append(text);
}

/// The summary of a picture with the default block values but for its
/// capture time ("98-10-29, 22:06:59") and shutter.
inline std::string summary(std::string_view dateTime,
                           std::string_view shutter = "33363") {
  return "Date/time: " + std::string(dateTime) +
         "\nShutter speed: " + std::string(shutter) +
         "\n"
         "Flash status: on\n"
         "Aperture: F2.8\n"
         "Macro status: off\n"
         "Image size: 640-480";
}

/// The summary and the stamp of a picture with the default block values.
inline const std::string defaultComment = summary("98-10-29, 22:06:59");
inline const std::string defaultStamp = "98-10-29_22-06-59";

inline samples::BlockValues capturedAt(std::string timeDate) {
  samples::BlockValues values;
  values.timeDate = std::move(timeDate);
  return values;
}

class PicstampTest : public ::testing::Test {
 protected:
  explicit PicstampTest(ScratchPlace place = ScratchPlace::temporary)
      : scratch_(place) {}
  /// Runs picstamp in the scratch directory with `names` as its arguments.
  ProgramResult picstamp(std::vector<std::string> names,
                         const RunOptions& options = {}) {
    names.insert(names.begin(), "picstamp");
    return runProgram(PICSTAMP_BINARY, names, dir(), options);
  }
  [[nodiscard]] const std::filesystem::path& dir() const {
    return scratch_.path();
  }
  [[nodiscard]] std::filesystem::path at(const std::string& name) const {
    return dir() / name;
  }
  /// Writes a picture with `values` and returns its content.
  std::string addPicture(const std::string& name,
                         const samples::BlockValues& values = {}) {
    std::string content = samples::sampleJpeg(values);
    writeFile(at(name), content);
    return content;
  }

 private:
  ScratchDirectory scratch_;
};

}  // namespace picstamp::test
