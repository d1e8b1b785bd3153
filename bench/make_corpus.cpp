// Writes the end-to-end benchmark's corpus: DIR/small with 1,000 pictures of
// about 60 KB and DIR/large with 200 of about 3 MB, each with a capture
// second of its own and the picture-info block 4 KB in, as cameras write it.
// With COUNT and BYTES: COUNT pictures of BYTES each in DIR, named
// pict000001.jpg and on, for the large-folder benchmark.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "sample_jpeg.h"

namespace {

bool writeSet(const std::filesystem::path& directory, int count,
              std::size_t size, int firstSecond, const char* nameFormat) {
  std::filesystem::create_directories(directory);
  for (int i = 0; i < count; ++i) {
    picstamp::samples::BlockValues values;
    values.timeDate = std::to_string(909698819 + firstSecond + i);
    picstamp::samples::JpegLayout layout;
    layout.bytesBefore = std::min<std::size_t>(4096, size / 2);
    layout.bytesAfter = size - layout.bytesBefore;
    layout.seed = static_cast<std::uint32_t>(firstSecond + i + 1);
    const std::string content = picstamp::samples::sampleJpeg(
        picstamp::samples::pictureInfoBlock(values), layout);
    char name[32];
    std::snprintf(name, sizeof name, nameFormat, i + 1);
    std::ofstream file(directory / name, std::ios::binary);
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!file) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    (void)std::fprintf(stderr, "usage: %s DIRECTORY [COUNT BYTES]\n", argv[0]);
    return 2;
  }
  const std::filesystem::path root = argv[1];
  const bool written =
      argc == 4
          ? writeSet(root, std::stoi(argv[2]),
                     static_cast<std::size_t>(std::stoul(argv[3])), 0,
                     "pict%06d.jpg")
          : writeSet(root / "small", 1000, 60 * 1000, 0, "PICT%04d.JPG") &&
                writeSet(root / "large", 200, 3 * 1000 * 1000, 100000,
                         "PICT%04d.JPG");
  if (!written) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
