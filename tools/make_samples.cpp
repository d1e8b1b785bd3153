// Writes a few camera-like pictures into a directory, for trying picstamp.
#include <cstdio>
#include <fstream>
#include <string>

#include "sample_jpeg.h"

namespace {

// Binary mode keeps the bytes as they are, with no line-end translation. If the open fails, the
// stream is already in a failed state, the write does nothing and the result is false.
bool writeFile(const std::string& path, const std::string& content) {
  std::ofstream file(path, std::ios::binary);
  file.write(content.data(), static_cast<std::streamsize>(content.size()));
  return static_cast<bool>(file);
}

}  // namespace

// Returns 2 for a wrong argument count, 1 at the first file that fails and 0 when all are written.
// The directory must already exist, because opening a file does not create it.
int main(int argc, char** argv) {
  if (argc != 2) {
    (void)std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  using picstamp::samples::BlockValues;
  using picstamp::samples::sampleJpeg;
  const std::string directory = std::string(argv[1]) + "/";
  struct Sample {
    const char* name;
    std::string content;
  };
  BlockValues second;
  second.timeDate = "915117440";
  second.shutter = "6460";
  second.flash = "0";
  second.fNumber = "F11";
  second.imageSize = "1280-960";
  second.macro = "1";
  BlockValues third;
  third.timeDate = "952646400";
  const Sample samples[] = {
      {"PICT0001.JPG", sampleJpeg(BlockValues{})},
      {"PICT0002.JPG", sampleJpeg(second)},
      {"trip0003.jpg", sampleJpeg(third)},
      {"scan0004.jpg", sampleJpeg("no camera data here")},
  };
  // Stops at the first failure; files written before it stay.
  for (const Sample& sample : samples) {
    if (!writeFile(directory + sample.name, sample.content)) {
      std::perror(sample.name);
      return 1;
    }
  }
  return 0;
}
