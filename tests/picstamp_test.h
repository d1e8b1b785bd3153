// A fixture for tests that run the built picstamp in a scratch directory.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "program_run.h"
#include "sample_jpeg.h"

namespace picstamp::test {

/// Where picstamp keeps a picture's exposure summary.
inline constexpr const char* commentAttribute = "user..COMMENTS";

class PicstampTest : public ::testing::Test {
 protected:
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
