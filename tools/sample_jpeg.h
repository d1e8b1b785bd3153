// Camera-like JPEG files made from scratch: a small valid grey picture with
// the APP12 "[picture info]" block that Olympus cameras write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace picstamp::samples {

/// The values of a picture-info block, as the camera writes them.
struct BlockValues {
  std::string timeDate = "909698819";
  std::string shutter = "33363";
  std::string flash = "1";
  std::string fNumber = "F2.8";
  std::string imageSize = "640-480";
  std::string macro = "0";
};

/// A CRLF "[picture info]" block with the values in the camera's order,
/// framed by the camera's other entries.
std::string pictureInfoBlock(const BlockValues& values = {});

struct JpegLayout {
  /// Pseudo-random bytes in an APP1 segment in front of the block.
  std::size_t bytesBefore = 0;
  /// Pseudo-random bytes in APP2 segments behind the block.
  std::size_t bytesAfter = 0;
  /// Seeds the pseudo-random bytes.
  std::uint32_t seed = 1;
};

/// A JPEG file that holds `block` as its APP12 text.
std::string sampleJpeg(std::string_view block, const JpegLayout& layout = {});

/// A JPEG file with the block of `values`.
inline std::string sampleJpeg(const BlockValues& values) {
  return sampleJpeg(pictureInfoBlock(values));
}

}  // namespace picstamp::samples
