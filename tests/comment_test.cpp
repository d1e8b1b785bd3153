#include "comment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "fake_file_system.h"

namespace picstamp {
namespace {

PictureInfo july4() {
  PictureInfo info;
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
  EXPECT_EQ(commentOf(shortest).size(), 104U);

  PictureInfo longest = july4();
  longest.captureTime.tm_year = 138;
  longest.flashOn = longest.macroOn = false;
  longest.shutterText = longest.apertureText = longest.imageSizeText =
      std::string(19, '1');
  EXPECT_EQ(commentOf(longest).size(), 164U);
}

std::vector<unsigned char> listBytes(std::string_view text) {
  const auto list = buildCommentList(text);
  EXPECT_TRUE(list.has_value());
  const auto view = list->view();
  return {view.begin(), view.end()};
}

TEST(BuildCommentList, LaysOutTheOs2AttributeList) {
  const std::vector<unsigned char> expected = {
      0x25, 0x00, 0x00, 0x00,  // cbList 37
      0x00, 0x00, 0x00, 0x00,  // last entry
      0x00, 0x09, 0x0D, 0x00,  // fEA, cbName, cbValue
      0x2E, 0x43, 0x4F, 0x4D, 0x4D, 0x45, 0x4E, 0x54, 0x53, 0x00,  // .COMMENTS
      0xDF, 0xFF, 0x00, 0x00, 0x01, 0x00,        // EAT_MVMT, cp 0, 1 entry
      0xFD, 0xFF, 0x03, 0x00, 0x61, 0x62, 0x63,  // EAT_ASCII "abc"
      0x00, 0x00};                               // NUL, spare byte
  EXPECT_EQ(listBytes("abc"), expected);

  const auto empty = listBytes("");
  ASSERT_EQ(empty.size(), 34U);
  EXPECT_EQ(empty[10], 10);  // cbValue
  EXPECT_EQ(empty[30], 0);   // entry length

  EXPECT_EQ(listBytes(std::string(104, 'x')).size(), 138U);
  EXPECT_EQ(listBytes(std::string(164, 'x')).size(), 198U);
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
  EXPECT_EQ(fs.setPathInfoCalls, 1);
}

}  // namespace
}  // namespace picstamp
