/*
 * Builds a JPEG in one growing string: start marker, filler, the APP12 text, more filler, then a
 * tiny grey picture that closes the file. Both filler calls advance the same generator state, so
 * the bytes behind the block continue the sequence from those in front, and equal layouts give
 * equal files.
 */
#include "sample_jpeg.h"

#include <algorithm>

namespace picstamp::samples {
namespace {

void putSegment(std::string& out, unsigned char marker, std::string_view body) {
  // The length counts its own two bytes but not the marker, high byte first: a 300-byte body gives
  // 302, stored as 01 2E.
  const std::size_t length = body.size() + 2;
  out.push_back('\xFF');
  out.push_back(static_cast<char>(marker));
  out.push_back(static_cast<char>(length >> 8));
  out.push_back(static_cast<char>(length & 0xFF));
  out.append(body);
}

// Segments of pseudo-random bytes: thumbnails and maker data stand there in
// camera files.
void putFiller(std::string& out, unsigned char marker, std::size_t bytes,
               std::uint32_t& state) {
  // With the two length bytes this makes 65535, the most 16 bits can hold; 70000 bytes become
  // segments of 65533 and 4467.
  constexpr std::size_t largestBody = 65533;
  while (bytes > 0) {
    std::string body(std::min(bytes, largestBody), '\0');
    for (char& c : body) {
      state = state * 1664525u + 1013904223u;
      c = static_cast<char>(state >> 24);
    }
    bytes -= body.size();
    putSegment(out, marker, body);
  }
}

// An 8x8 mid-grey picture: every coefficient zero, one Huffman code each for
// "DC difference 0" and "end of block".
void putGreyPicture(std::string& out) {
  putSegment(out, 0xDB, std::string(1, '\0') + std::string(64, '\x01'));
  putSegment(out, 0xC0,
             std::string_view("\x08\x00\x08\x00\x08\x01\x01\x11\x00", 9));
  // One code of length 1, none of lengths 2 to 16, then its symbol 0.
  const std::string oneCode =
      std::string(1, '\x01') + std::string(15, '\0') + '\0';
  putSegment(out, 0xC4, std::string(1, '\x00') + oneCode);  // DC table 0
  putSegment(out, 0xC4, std::string(1, '\x10') + oneCode);  // AC table 0
  putSegment(out, 0xDA, std::string_view("\x01\x01\x00\x00\x3F\x00", 6));
  // 3F is two zero bits, one per code, and six one bits of padding.
  out.append("\x3F\xFF\xD9", 3);  // the two codes, padding, end of image
}

}  // namespace

std::string pictureInfoBlock(const BlockValues& values) {
  std::string block = "[picture info]\r\n";
  block += "TimeDate=" + values.timeDate + "\r\n";
  block += "Shutter=" + values.shutter + "\r\n";
  block += "Flash=" + values.flash + "\r\n";
  block += "Resolution=1\r\nProtect=0\r\nContTake=0\r\n";
  block += "ImageSize=" + values.imageSize + "\r\n";
  block += "ColorMode=1\r\n";
  block += "FNumber=" + values.fNumber + "\r\n";
  block += "Zoom=x1.0\r\n";
  block += "Macro=" + values.macro + "\r\n";
  block += "[camera info]\r\nType=SR55\r\nID=OLYMPUS DIGITAL CAMERA\r\n";
  return block;
}

std::string sampleJpeg(std::string_view block, const JpegLayout& layout) {
  std::uint32_t state = layout.seed;
  std::string out = "\xFF\xD8";
  putFiller(out, 0xE1, layout.bytesBefore, state);
  // The explicit 31 keeps the text behind the embedded zero byte, where a plain literal would end.
  std::string app12("OLYMPUS OPTICAL CO.,LTD.\0 713\r\n", 31);
  app12.append(block);
  putSegment(out, 0xEC, app12);
  putFiller(out, 0xE2, layout.bytesAfter, state);
  putGreyPicture(out);
  return out;
}

}  // namespace picstamp::samples
