/*
 * Checks a picture's comment from its text to the stored attribute. The text tests compare whole
 * strings and lengths, the value tests compare raw bytes, and the last tests write through a fake
 * file system and read back either the attribute or the error line. Most text cases start from one
 * sample picture and change a copy of it.
 */
#include "comment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fake_file_system.h"

namespace picstamp {
namespace {

PictureInfo july4() {
  PictureInfo info;
  // std::tm counts years from 1900 and months from 0, so 99 and 6 mean July 1999.
  info.captureTime.tm_year = 99;
  info.captureTime.tm_mon = 6;
  info.captureTime.tm_mday = 4;
  info.captureTime.tm_hour = 9;
  info.captureTime.tm_min = 5;
  info.captureTime.tm_sec = 3;
  info.shutterText = "125";
  info.apertureText = "2.8";
  info.imageSizeText = "640-480";
  info.flashOn = false;
  info.macroOn = true;
  return info;
}

std::string commentOf(const PictureInfo& info) {
  // Starting with old text shows that buildCommentText replaces its buffer's contents instead of
  // appending to them.
  std::string text = "left over from the previous file";
  buildCommentText(info, text);
  return text;
}

TEST(BuildCommentText, SixLinesWithoutAFinalLineEnd) {
  const std::string text = commentOf(july4());
  EXPECT_EQ(text,
            "Date/time: 99-07-04, 09:05:03\n"
            "Shutter speed: 125\n"
            "Flash status: off\n"
            "Aperture: F2.8\n"
            "Macro status: on\n"
            "Image size: 640-480");
  EXPECT_EQ(text.size(), 118U);
}

TEST(BuildCommentText, FieldsVaryIndependently) {
  PictureInfo newYear = july4();
  // The year is printed as tm_year holds it, so 2001 appears as 101, not 01.
  newYear.captureTime.tm_year = 101;
  newYear.captureTime.tm_mon = 0;
  newYear.captureTime.tm_mday = 31;
  newYear.captureTime.tm_hour = 23;
  newYear.captureTime.tm_min = 59;
  newYear.captureTime.tm_sec = 59;
  newYear.flashOn = true;
  newYear.macroOn = false;
  newYear.shutterText.clear();
  newYear.apertureText.clear();
  newYear.imageSizeText.clear();
  EXPECT_EQ(commentOf(newYear),
            "Date/time: 101-01-31, 23:59:59\n"
            "Shutter speed: \n"
            "Flash status: on\n"
            "Aperture: F\n"
            "Macro status: off\n"
            "Image size: ");
}

TEST(BuildCommentText, ShortestAndLongest) {
  PictureInfo shortest = july4();
  shortest.flashOn = shortest.macroOn = true;
  shortest.shutterText = shortest.apertureText = shortest.imageSizeText = "";
  // The date line takes 29 characters, the other five 15, 16, 11, 16 and 12 with their values
  // empty, and the five line ends bring 99 to 104.
  EXPECT_EQ(commentOf(shortest).size(), 104U);

  PictureInfo longest = july4();
  longest.captureTime.tm_year = 138;
  longest.flashOn = longest.macroOn = false;
  longest.shutterText = longest.apertureText = longest.imageSizeText =
      std::string(19, '1');
  // 60 more than the shortest: one for the third year digit, one for each "off" in place of "on",
  // and 57 for three values of 19 characters.
  EXPECT_EQ(commentOf(longest).size(), 164U);
}

std::string valueBytes(std::string_view text) {
  const auto value = buildCommentValue(text);
  EXPECT_TRUE(value.has_value());
  // EXPECT_TRUE records a failure but goes on, so this return keeps an empty optional from being
  // dereferenced.
  if (!value) return {};
  const auto view = value->view();
  return {view.begin(), view.end()};
}

TEST(BuildCommentValue, IsOneAsciiEntryOfAMultiValuedAttribute) {
  // The explicit length, 6 + 4 + 3 = 13, is needed because the bytes contain zeros, at which a
  // plain C string would end. "abc" is a literal of its own, since its letters would otherwise be
  // read as more hex digits of the escape before it.
  EXPECT_EQ(valueBytes("abc"),
            std::string("\xDF\xFF\x00\x00\x01\x00"  // EAT_MVMT
                        "\xFD\xFF\x03\x00"          // EAT_ASCII
                        "abc",
                        13));
  EXPECT_EQ(valueBytes(""), std::string("\xDF\xFF\x00\x00\x01\x00"
                                        "\xFD\xFF\x00\x00",
                                        10));
  // The entry's length is two bytes, low first.
  const std::string longest = valueBytes(std::string(maxCommentLength, 'x'));
  // Ten header bytes leave 65525 for the text, which is 0xFFF5 and so is stored as F5 FF at offset
  // 8.
  ASSERT_EQ(longest.size(), 65535U);
  EXPECT_EQ(longest.substr(8, 2), "\xF5\xFF");
}

TEST(Os2ErrorFromErrno, MapsRefusalsToOs2Codes) {
  // Several errno values share a code, and some may be equal on a platform, as ENOTSUP and
  // EOPNOTSUPP are on Linux; a list of pairs allows both.
  const std::pair<int, int> cases[] = {
      {ENOENT, 2},         {ENOTDIR, 3}, {EACCES, 5},   {EPERM, 5},
      {ENOMEM, 8},         {EROFS, 19},  {ENOSPC, 112}, {EDQUOT, 112},
      {ENAMETOOLONG, 206}, {E2BIG, 255}, {ERANGE, 255}, {ENOTSUP, 282},
      {EOPNOTSUPP, 282},   {EIO, 31},    {EINVAL, 31},
  };
  for (const auto& [error, code] : cases) {
    EXPECT_EQ(os2ErrorFromErrno(error), code) << "errno " << error;
  }
}

TEST(WriteCommentEA, StoresTheValueBytesUnderItsName) {
  test::FakeFileSystem fs;
  fs.add("a.jpg");
  std::string out;
  writeCommentEA("a.jpg", "abc", fs, out);
  EXPECT_EQ(out, "");
  const auto& attributes = fs.entries.at("a.jpg").attributes;
  ASSERT_EQ(attributes.size(), 1U);
  EXPECT_EQ(attributes.at(".COMMENTS"),
            std::string("\xDF\xFF\x00\x00\x01\x00\xFD\xFF\x03\x00"
                        "abc",
                        13));
}

TEST(WriteCommentEA, ReportsARefusalWithItsCode) {
  test::FakeFileSystem fs;
  std::string out;
  writeCommentEA("missing.jpg", "abc", fs, out);
  EXPECT_EQ(out, "DosSetPathInfo: 2\n");

  out.clear();
  fs.add("a.jpg");
  writeCommentEA("a.jpg", std::string(maxCommentLength + 1, 'x'), fs, out);
  EXPECT_EQ(out, "DosSetPathInfo: 255\n");
  // The single call is the one for missing.jpg: a comment one byte too long is refused with 255
  // before the file system is asked.
  EXPECT_EQ(fs.setAttributeCalls, 1);
}

}  // namespace
}  // namespace picstamp
