/*
 * Feeds extractPictureInfo images held in memory and checks what it reads from the text block
 * behind the "[picture info]" marker, or which error it reports. Each test gets its bytes from a
 * literal, from the sample builders or from a camera file, passes them through extract(), and
 * compares the returned flag, info or report. On refusal the tests look at the report, and on
 * success at the info. Together they pin down the order in which items are checked, how each kind
 * of value is parsed, and what happens where the image stops short.
 */
#include "picture_info.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "environment.h"
#include "sample_jpeg.h"

namespace picstamp {
namespace {

using samples::BlockValues;
using samples::pictureInfoBlock;
using samples::sampleJpeg;

struct Extracted {
  bool ok = false;
  std::string report;
  PictureInfo info;
};

// The copy is freed on return, while callers still read result.info. PictureInfo therefore has to
// hold its texts itself: views into the image would dangle here.
Extracted extract(std::string_view image) {
  Extracted result;
  // A copy of exactly the image's size, so a read past its end is caught by
  // the sanitizers.
  const std::unique_ptr<char[]> copy(new char[image.size()]);
  // string_view::copy adds no terminating NUL, so a parser that looks for one runs off the end of
  // the buffer.
  image.copy(copy.get(), image.size());
  result.ok = extractPictureInfo({copy.get(), image.size()}, "pic.jpg",
                                 result.info, result.report);
  return result;
}

// The expected error text. For a missing block, callers pass a first line ending in a space, so
// that report has a space before its line break; those for single items have none.
std::string report(std::string_view firstLine, std::string_view item) {
  return "Error: File pic.jpg " + std::string(firstLine) + "\n" +
         std::string(item) + " information\n";
}

// Items are checked in a fixed order: time, flash, shutter, aperture, image size, macro. Only the
// first failure is reported, so a block lacking both flash and macro names Flash alone. A time
// that is present but invalid is reported as such before a later missing item is noticed.
TEST(ExtractPictureInfo, ReportsTheFirstMissingOrInvalidItem) {
  const std::string lacks = "does not contain Olympus";
  const std::string invalid = "contains invalid Olympus";
  // All six items with acceptable values, so that a case using it can fail only through its marker
  // or through what is put before it.
  const std::string complete =
      "TimeDate=5\r\nFlash=1\r\nShutter=1\r\n"
      "FNumber=F2\r\nImageSize=1-1\r\nMacro=0";
  struct Case {
    std::string name, image, expected;
  } const cases[] = {
      {"empty image", "", report(lacks + " ", "Exposure")},
      {"no block", sampleJpeg("no block"), report(lacks + " ", "Exposure")},
      {"heading in other case", "[Picture Info]\r\n" + complete,
       report(lacks + " ", "Exposure")},
      {"keys only before the marker", complete + "[picture info]\r\n",
       report(lacks, "Time and Date")},
      {"first TimeDate counts", "[picture info]TimeDate=0\r\n" + complete,
       report(invalid, "Time and Date")},
      {"invalid time before missing flash",
       "[picture info]TimeDate=-1 Shutter=", report(invalid, "Time and Date")},
      {"flash and macro missing", "[picture info]TimeDate=7 Shutter=1",
       report(lacks, "Flash")},
      {"shutter missing", "[picture info]TimeDate=7 Flash=0 FNumber=F2",
       report(lacks, "Shutter")},
      {"aperture without its F",
       "[picture info]TimeDate=7 Flash=0 Shutter=1 FNumber=5.6",
       report(lacks, "Aperture")},
      {"image size missing",
       "[picture info]TimeDate=7 Flash=0 Shutter=1 FNumber=F2",
       report(lacks, "Image Size")},
      {"image ends inside the macro key",
       "[picture info]TimeDate=7 Flash=0 Shutter=1 FNumber=F2 ImageSize=1 "
       "Macro",
       report(lacks, "Macro")},
      {"TimeDate key at the very end",
       "[picture info]TimeDate=", report(invalid, "Time and Date")},
  };
  for (const Case& c : cases) {
    const Extracted result = extract(c.image);
    EXPECT_FALSE(result.ok) << c.name;
    EXPECT_EQ(result.report, c.expected) << c.name;
  }
}

// A TZ far from UTC: the capture time must not move with it.
class FarTimeZone : public ::testing::Test {
 private:
  // In POSIX notation this zone is 13 hours 45 minutes ahead of UTC. A conversion by local time
  // would turn 22:06:59 on the 29th into 11:51:59 on the 30th.
  test::ScopedVariable timeZone_{"TZ", "XYZ-13:45"};
};

Extracted extractTimeDate(const std::string& value) {
  BlockValues values;
  values.timeDate = value;
  return extract(pictureInfoBlock(values));
}

// Months count from 0 and years from 1900, as in std::tm, so 98, 9, 29 is 29 October 1998. Leading
// blanks, tabs and a plus sign are accepted, and the number ends at the first other character:
// "42abc" is 42.
TEST_F(FarTimeZone, TimeDateBecomesUtcCalendarTime) {
  struct Case {
    std::string value;
    int year, month, day, hour, minute, second;
  } const cases[] = {
      {"909698819", 98, 9, 29, 22, 6, 59},
      {"+42", 70, 0, 1, 0, 0, 42},
      {" \t42", 70, 0, 1, 0, 0, 42},
      {"42abc", 70, 0, 1, 0, 0, 42},
      {"1", 70, 0, 1, 0, 0, 1},
      {"951782400", 100, 1, 29, 0, 0, 0},      // 29 February 2000
      {"978307199", 100, 11, 31, 23, 59, 59},  // last second of 2000
      {"2147483647", 138, 0, 19, 3, 14, 7},
  };
  for (const Case& c : cases) {
    const Extracted result = extractTimeDate(c.value);
    ASSERT_TRUE(result.ok) << c.value;
    const std::tm& tm = result.info.captureTime;
    EXPECT_EQ(tm.tm_year, c.year) << c.value;
    EXPECT_EQ(tm.tm_mon, c.month) << c.value;
    EXPECT_EQ(tm.tm_mday, c.day) << c.value;
    EXPECT_EQ(tm.tm_hour, c.hour) << c.value;
    EXPECT_EQ(tm.tm_min, c.minute) << c.value;
    EXPECT_EQ(tm.tm_sec, c.second) << c.value;
  }
}

// The accepted range is 1 to 2147483647. Text without a leading number counts as invalid, not as
// missing, and so does a number behind a line break, although blanks and tabs may be skipped.
TEST(ExtractPictureInfo, RefusesTimeDatesBelowOneOrBeyond32Bits) {
  const std::string invalid[] = {
      "0",
      "-5",
      "-0",
      "abc",
      "\r\n42",
      "2147483648",
      "4294967297",  // would wrap around to 1 in 32 bits
      "99999999999999999999999999",
  };
  for (const std::string& value : invalid) {
    const Extracted result = extractTimeDate(value);
    EXPECT_FALSE(result.ok) << value;
    EXPECT_EQ(result.report,
              report("contains invalid Olympus", "Time and Date"));
  }
}

// A flag is on exactly when the byte right behind its key is '1'. So "10" is on, " 1" is off
// because no blank is skipped, and an empty value means off, not an error.
TEST(ExtractPictureInfo, ReadsFlagsByTheirFirstByteOnly) {
  struct Case {
    std::string value;
    bool on;
  } const cases[] = {
      {"1", true},  {"10", true},  {"1a", true}, {"0", false},
      {"2", false}, {" 1", false}, {"", false},
  };
  for (const Case& c : cases) {
    BlockValues values;
    values.flash = c.value;
    values.macro = c.value;
    const Extracted result = extract(pictureInfoBlock(values));
    ASSERT_TRUE(result.ok) << c.value;
    EXPECT_EQ(result.info.flashOn, c.on) << c.value;
    EXPECT_EQ(result.info.macroOn, c.on) << c.value;
  }
}

// Shutter keeps digits, aperture digits and dots, image size digits and hyphens; the first other
// byte, NUL and bytes above 127 included, ends the text. Thus "1.5" gives shutter "1". An empty
// text is still a success, and a shutter of 25 digits is cut to 19. The literal with the NUL is
// split because "\03" would be read as one octal escape.
TEST(ExtractPictureInfo, KeepsTheLeadingRunOfEachValuesCharacters) {
  struct Case {
    std::string shutter, fNumber, imageSize;
    std::string shutterText, apertureText, imageSizeText;
  } const cases[] = {
      {"125", "F5.6", "12-34", "125", "5.6", "12-34"},
      {"1.5", "F2-8", "12x34", "1", "2", "12"},
      {" 125", "F 2.8", "a640", "", "", ""},
      {"", "F", "", "", "", ""},
      {"1234567890123456789012345", "F.................", "1-2-3-4-5-6-7-8-9-0",
       "1234567890123456789", ".................", "1-2-3-4-5-6-7-8-9-0"},
      {std::string("12\0"
                   "3",
                   4),
       "F2\xB5", "640\xAD", "12", "2", "640"},
  };
  for (const Case& c : cases) {
    BlockValues values;
    values.shutter = c.shutter;
    values.fNumber = c.fNumber;
    values.imageSize = c.imageSize;
    const Extracted result = extract(pictureInfoBlock(values));
    ASSERT_TRUE(result.ok) << c.shutter;
    EXPECT_EQ(result.info.shutterText, c.shutterText);
    EXPECT_EQ(result.info.apertureText, c.apertureText);
    EXPECT_EQ(result.info.imageSizeText, c.imageSizeText);
  }
}

TEST(ExtractPictureInfo, FindsKeysAnywhereBehindTheMarker) {
  constexpr char raw[] =
      "TimeDate=1 Flash=0 [picture info]Macro=1\0\0junk ExtFlash=1 Flash=0 "
      "ImageSize=2-2\xFF FNumber=F4\r\nShutter=9 TimeDate=60";
  // The explicit length keeps the NULs inside the block and drops only the literal's own
  // terminator; built from the pointer alone, the string would end at the first NUL.
  const std::string image(raw, sizeof raw - 1);
  const Extracted result = extract(image);
  ASSERT_TRUE(result.ok) << result.report;
  EXPECT_EQ(result.report, "");
  // 60 seconds make minute 1. The TimeDate=1 ahead of the marker would have given minute 0.
  EXPECT_EQ(result.info.captureTime.tm_min, 1);
  EXPECT_TRUE(result.info.flashOn);  // "Flash=" inside ExtFlash=1 comes first
  EXPECT_TRUE(result.info.macroOn);
  EXPECT_EQ(result.info.shutterText, "9");
  EXPECT_EQ(result.info.apertureText, "4");
  EXPECT_EQ(result.info.imageSizeText, "2-2");
}

// Here a value touches the last byte of the buffer. An empty macro there reads as off, whereas an
// empty TimeDate in the same place is an error.
TEST(ExtractPictureInfo, ValuesCutShortByTheEndOfTheImage) {
  const Extracted macroAtEnd = extract(
      "[picture info]TimeDate=7 Flash=1 Shutter=1 FNumber=F2 ImageSize=1 "
      "Macro=");
  ASSERT_TRUE(macroAtEnd.ok);
  EXPECT_FALSE(macroAtEnd.info.macroOn);

  const Extracted textsAtEnd = extract(
      "[picture info]TimeDate=7 Flash=1 Macro=1 FNumber=F2.5 ImageSize=64 "
      "Shutter=12");
  ASSERT_TRUE(textsAtEnd.ok);
  EXPECT_EQ(textsAtEnd.info.shutterText, "12");

  const Extracted timeAtEnd = extract(
      "[picture info]Flash=1 Macro=1 FNumber=F2 ImageSize=64 Shutter=1 "
      "TimeDate=86400");
  ASSERT_TRUE(timeAtEnd.ok);
  // 86400 seconds are exactly one day, hence 2 January 1970; losing the last digit would leave the
  // 1st.
  EXPECT_EQ(timeAtEnd.info.captureTime.tm_mday, 2);
}

// Gives nullopt when the file cannot be opened, which keeps that apart from an empty file. Binary
// mode leaves the picture's bytes untranslated.
std::optional<std::string> readSample(const char* name) {
  std::ifstream file(std::string(PICSTAMP_SAMPLES_DIR) + "/" + name,
                     std::ios::binary);
  if (!file) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(file), {});
}

TEST(ExtractPictureInfo, RealCameraFiles) {
  const auto olympus = readSample("olympus-d320l.jpg");
  const auto agfa = readSample("agfa-sr84.jpg");
  const auto damaged = readSample("olympus-damaged.jpg");
  if (!olympus || !agfa || !damaged) {
    test::skipUnlessRequired(
        std::string("no real camera files (olympus-d320l.jpg, agfa-sr84.jpg "
                    "and olympus-damaged.jpg, late-1990s pictures kept out of "
                    "the repository) in ") +
        PICSTAMP_SAMPLES_DIR +
        ", the folder shared/samples beside the checkout; name another with "
        "cmake --preset default -DPICSTAMP_SAMPLES_DIR=FOLDER");
    // Needed because the code below dereferences all three optionals, and at least one is empty
    // here.
    return;
  }
  const Extracted d320 = extract(*olympus);
  ASSERT_TRUE(d320.ok);
  EXPECT_EQ(d320.info.captureTime.tm_hour, 22);
  EXPECT_EQ(d320.info.shutterText, "33363");
  EXPECT_TRUE(d320.info.flashOn);
  EXPECT_EQ(d320.info.apertureText, "2.8");
  EXPECT_EQ(d320.info.imageSizeText, "640-480");
  EXPECT_FALSE(d320.info.macroOn);

  const Extracted sr84 = extract(*agfa);
  ASSERT_TRUE(sr84.ok);
  EXPECT_EQ(sr84.info.captureTime.tm_year, 98);
  EXPECT_EQ(sr84.info.captureTime.tm_mday, 31);
  EXPECT_EQ(sr84.info.apertureText, "11");
  EXPECT_EQ(sr84.info.imageSizeText, "1280-960");

  // Aperture comes fourth in the order of checks, so this report also shows that the time, flash
  // and shutter of the damaged picture were still found.
  EXPECT_EQ(extract(*damaged).report,
            report("does not contain Olympus", "Aperture"));
}

}  // namespace
}  // namespace picstamp
