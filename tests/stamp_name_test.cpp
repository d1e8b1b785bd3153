/*
 * Checks how a path argument is split, how a capture time becomes a new file name, and how a file
 * is then renamed to it. The path tests pass the parts from splitArgumentPath straight to
 * buildNewPath, so one table row covers both steps. The rename tests go through the rename helper,
 * which works on a FakeFileSystem and gathers the messages in a string. Each of them sets up its
 * own file system; they share only the constant july4, so their order doesn't matter.
 */
#include "stamp_name.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "fake_file_system.h"

namespace picstamp {
namespace {

// Takes the raw values of std::tm: years since 1900 and months from 0. Nothing normalizes them,
// and the fields not set here, such as the weekday, stay zero.
std::tm captureAt(int year, int month, int day, int hour, int minute,
                  int second) {
  std::tm tm{};
  tm.tm_year = year;
  tm.tm_mon = month;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return tm;
}

// 4 July 1999, 13:05:09: year 99 and month 6 give the stamp 99-07-04_13-05-09 that the tests below
// expect.
const std::tm july4 = captureAt(99, 6, 4, 13, 5, 9);

TEST(SplitArgumentPath, SplitsAtTheLastSlashAndTheNamesLastDot) {
  // A lower-case t that starts the file name is kept in front of the stamp; a capital T is not,
  // nor does the t of the directory tea/ count. A dot in a directory name starts no extension, a
  // backslash separates nothing, and .jpg alone is both name and extension.
  struct Case {
    std::string_view argument, prefix, name, extension, newPath;
  } const cases[] = {
      {"img0012.jpg", "", "img0012.jpg", ".jpg", "99-07-04_13-05-09.jpg"},
      {"/photos/img0012.JPG", "/photos/", "img0012.JPG", ".JPG",
       "/photos/99-07-04_13-05-09.JPG"},
      {"t0012.jpg", "", "t0012.jpg", ".jpg", "t99-07-04_13-05-09.jpg"},
      {"T0012.jpg", "", "T0012.jpg", ".jpg", "99-07-04_13-05-09.jpg"},
      {"photos/t0012.jpg", "photos/", "t0012.jpg", ".jpg",
       "photos/t99-07-04_13-05-09.jpg"},
      {"tea/img.jpg", "tea/", "img.jpg", ".jpg", "tea/99-07-04_13-05-09.jpg"},
      {"img.0012.jpeg", "", "img.0012.jpeg", ".jpeg", "99-07-04_13-05-09.jpeg"},
      {"img0012", "", "img0012", "", "99-07-04_13-05-09"},
      {".jpg", "", ".jpg", ".jpg", "99-07-04_13-05-09.jpg"},
      {"a.b/img1", "a.b/", "img1", "", "a.b/99-07-04_13-05-09"},
      {"D:\\photos\\img0012.JPG", "", "D:\\photos\\img0012.JPG", ".JPG",
       "99-07-04_13-05-09.JPG"},
      {"photos/", "photos/", "", "", "photos/99-07-04_13-05-09"},
      {"x.jpg.", "", "x.jpg.", ".", "99-07-04_13-05-09."},
  };
  for (const Case& c : cases) {
    const ArgumentPath parts = splitArgumentPath(c.argument);
    EXPECT_EQ(parts.directoryPrefix, c.prefix) << c.argument;
    EXPECT_EQ(parts.fileNamePart, c.name) << c.argument;
    EXPECT_EQ(parts.extension, c.extension) << c.argument;
    EXPECT_EQ(buildNewPath(parts, july4), c.newPath) << c.argument;
  }
}

// The year is printed as tm_year holds it, so 2000 becomes 100 with three digits, while the month
// gains one: month 0 prints as 01.
TEST(BuildNewPath, StampsTheFullYearAndOneBasedMonth) {
  const ArgumentPath parts = splitArgumentPath("a.jpg");
  EXPECT_EQ(buildNewPath(parts, captureAt(100, 0, 1, 0, 0, 0)),
            "100-01-01_00-00-00.jpg");
  EXPECT_EQ(buildNewPath(parts, captureAt(138, 0, 19, 3, 14, 7)),
            "138-01-19_03-14-07.jpg");
  EXPECT_EQ(buildNewPath(parts, captureAt(70, 11, 31, 23, 59, 59)),
            "70-12-31_23-59-59.jpg");
}

struct RenameRun {
  StampRename result;
  std::string out;
};

RenameRun rename(test::FakeFileSystem& fs, const char* argument) {
  RenameRun run;
  const auto status = fs.status(argument);
  // The id is looked up before the rename, while the argument still names the file. An argument
  // the file system doesn't know gets a default id.
  const FileRead read{status ? status->id : FileId{}, {}};
  run.result = renameToStampName(argument, splitArgumentPath(argument), july4,
                                 read, fs, run.out);
  return run;
}

TEST(RenameToStampName, AnnouncesThenRenames) {
  test::FakeFileSystem fs;
  fs.add("dir/t1.jpg", "picture");
  const RenameRun run = rename(fs, "dir/t1.jpg");
  EXPECT_EQ(run.out, "Renaming dir/t1.jpg to dir/t99-07-04_13-05-09.jpg\n");
  EXPECT_EQ(run.result.outcome, RenameOutcome::renamed);
  EXPECT_EQ(run.result.newPath, "dir/t99-07-04_13-05-09.jpg");
  // The old name must be gone as well as the new one present, or a copy would pass for a rename.
  EXPECT_EQ(fs.entries.count("dir/t1.jpg"), 0U);
  EXPECT_EQ(fs.entries.at("dir/t99-07-04_13-05-09.jpg").content, "picture");
}

TEST(RenameToStampName, AFileThatBearsItsStampNameIsDone) {
  test::FakeFileSystem fs;
  fs.add("99-07-04_13-05-09.jpg", "picture");
  const RenameRun run = rename(fs, "99-07-04_13-05-09.jpg");
  // The announcement comes even when the old and new names are equal.
  EXPECT_EQ(run.out,
            "Renaming 99-07-04_13-05-09.jpg to 99-07-04_13-05-09.jpg\n");
  EXPECT_EQ(run.result.outcome, RenameOutcome::alreadyNamed);
}

TEST(RenameToStampName, NeverReplacesAnotherFile) {
  test::FakeFileSystem fs;
  // The two contents differ so that an overwrite in either direction would show.
  fs.add("a.jpg", "second");
  fs.add("99-07-04_13-05-09.jpg", "first");
  const RenameRun run = rename(fs, "a.jpg");
  EXPECT_EQ(run.out,
            "Renaming a.jpg to 99-07-04_13-05-09.jpg\n"
            "Error: Failed to rename a.jpg to 99-07-04_13-05-09.jpg: "
            "File exists\n");
  EXPECT_EQ(run.result.outcome, RenameOutcome::occupied);
  EXPECT_EQ(fs.entries.at("a.jpg").content, "second");
  EXPECT_EQ(fs.entries.at("99-07-04_13-05-09.jpg").content, "first");
}

TEST(RenameToStampName, ReportsTheSystemsReason) {
  test::FakeFileSystem fs;
  fs.add("a.jpg");
  // An error other than an existing target gives the outcome failed instead of occupied, with the
  // system's text for the errno value at the end of the message.
  fs.renameError = EACCES;
  const RenameRun run = rename(fs, "a.jpg");
  EXPECT_EQ(run.out,
            "Renaming a.jpg to 99-07-04_13-05-09.jpg\n"
            "Error: Failed to rename a.jpg to 99-07-04_13-05-09.jpg: "
            "Permission denied\n");
  EXPECT_EQ(run.result.outcome, RenameOutcome::failed);
}

// Where no rename can promise to replace nothing, the reason names the way.
TEST(RenameToStampName, ARenameRefusedAsUnsafeSaysWhatToDo) {
  test::FakeFileSystem fs;
  fs.add("a.jpg", "picture");
  // The refusal text comes from the share's own description and stands where the errno text would;
  // the file keeps its old name and content.
  fs.renameRefusal = desktopSmbShare.renameRefusal;
  const RenameRun run = rename(fs, "a.jpg");
  EXPECT_EQ(run.out,
            "Renaming a.jpg to 99-07-04_13-05-09.jpg\n"
            "Error: Failed to rename a.jpg to 99-07-04_13-05-09.jpg: a desktop "
            "share mount (gvfs) can replace another machine's file; mount the "
            "share with mount.cifs\n");
  EXPECT_EQ(run.result.outcome, RenameOutcome::failed);
  EXPECT_EQ(fs.entries.at("a.jpg").content, "picture");
}

}  // namespace
}  // namespace picstamp
