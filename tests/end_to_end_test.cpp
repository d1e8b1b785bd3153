// The built picstamp, run on real files in a scratch directory.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "corpus.h"
#include "environment.h"
#include "held_folder.h"
#include "look_ahead.h"
#include "page_cache.h"
#include "picstamp_test.h"
#include "process.h"
#include "scratch.h"

namespace picstamp {
namespace {

namespace fs = std::filesystem;
using samples::BlockValues;
using test::listDirectory;
using test::readAttribute;
using test::readFile;
using test::writeFile;

using test::attributeValue;
using test::capturedAt;
using test::commentAttribute;
using test::defaultComment;
using test::defaultStamp;

// Adds nothing to the shared fixture but a name for this group. The tests lean on two habits:
// addPicture returns the bytes it wrote, so a test can later show that a renamed picture still has
// the same content, and arguments are given relative to the scratch directory while at() turns the
// same name into a path the test itself can open.
class EndToEnd : public test::PicstampTest {};

TEST_F(EndToEnd, WithoutArgumentsPrintsTheUsage) {
  // A wrapper such as valgrind hands the program its full path as its name.
  const std::string name =
      test::underWrapper() ? PICSTAMP_BINARY : "./picstamp";
  // The program to run and the name it sees as its own are passed separately, because the usage
  // text repeats that name. Running without arguments counts as a request for help: the text goes
  // to standard output and the status is 0.
  const auto result = test::runProgram(PICSTAMP_BINARY, {name}, dir());
  EXPECT_EQ(result.out,
            "\n"
            "Renames Olympus JPEG files with the date/time from the Olympus\n"
            "exposure data stored within the .jpg file, also sets the\n"
            "comment extended attribute with exposure data from the file\n"
            "\n"
            "Usage:\n" +
                name + " jpeg_file_name_list\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
}

// One run takes good and bad arguments mixed, so it shows that a failure stops neither the later
// files nor their reports, and that a single failure is enough to make the status 1.
TEST_F(EndToEnd, RenamesEachPictureAndReportsEveryFailureInOrder) {
  fs::create_directories(at("photos"));
  fs::create_directories(at("a.b"));
  const std::string first = addPicture("PICT0001.JPG");
  // 915117440 is 31360 seconds before 1999-01-01 00:00:00 UTC, which gives 98-12-31 15:17:20. The
  // leading t of the old name is carried over in front of the stamp, hence t98-12-31_15-17-20.jpg.
  const std::string second =
      addPicture("photos/t0002.jpg", capturedAt("915117440"));
  // The only dot is in the directory's name, so the new name must get no extension: looking for
  // the last dot in the whole path would wrongly find ".b/img1".
  const std::string third = addPicture("a.b/img1", capturedAt("1"));
  writeFile(at("empty.jpg"), "");
  writeFile(at("notes.txt"), "no camera data");

  // The order matters. PICT0001.JPG comes a second time at the end, when the first rename has
  // already taken the name away, so it is reported as not found. The pattern *.jpg is looked up
  // literally although the directory holds files that match it.
  const auto result = picstamp({"PICT0001.JPG", "missing.jpg", "photos",
                                "empty.jpg", "notes.txt", "photos/t0002.jpg",
                                "a.b/img1", "*.jpg", "PICT0001.JPG"});
  EXPECT_EQ(result.out,
            "Renaming PICT0001.JPG to 98-10-29_22-06-59.JPG\n"
            "Error: Unable to find file missing.jpg\n"
            "Error: photos is a directory, not a file.\n"
            "Error: File empty.jpg does not contain Olympus \n"
            "Exposure information\n"
            "Error: File notes.txt does not contain Olympus \n"
            "Exposure information\n"
            "Renaming photos/t0002.jpg to photos/t98-12-31_15-17-20.jpg\n"
            "Renaming a.b/img1 to a.b/70-01-01_00-00-01\n"
            "Error: Unable to find file *.jpg\n"
            "Error: Unable to find file PICT0001.JPG\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 1);

  EXPECT_EQ(listDirectory(dir()),
            (std::vector<std::string>{"98-10-29_22-06-59.JPG", "a.b",
                                      "empty.jpg", "notes.txt", "photos"}));
  EXPECT_EQ(listDirectory(at("photos")),
            std::vector<std::string>{"t98-12-31_15-17-20.jpg"});
  EXPECT_EQ(listDirectory(at("a.b")),
            std::vector<std::string>{"70-01-01_00-00-01"});
  EXPECT_EQ(readFile(at("98-10-29_22-06-59.JPG")), first);
  EXPECT_EQ(readFile(at("photos/t98-12-31_15-17-20.jpg")), second);
  EXPECT_EQ(readFile(at("a.b/70-01-01_00-00-01")), third);
  EXPECT_EQ(readAttribute(at("98-10-29_22-06-59.JPG"), commentAttribute),
            attributeValue(defaultComment));
  EXPECT_EQ(
      readAttribute(at("photos/t98-12-31_15-17-20.jpg"), commentAttribute),
      attributeValue(test::summary("98-12-31, 15:17:20")));
  // A file without exposure data is left without a comment too, not given an empty one.
  EXPECT_EQ(readAttribute(at("empty.jpg"), commentAttribute), std::nullopt);
}

TEST_F(EndToEnd, AReportThatCannotBeWrittenFailsTheRun) {
  addPicture("a.jpg");
  test::RunOptions options;
  // Writes to /dev/full fail with "no space left on device". The picture is still renamed, so the
  // status is the one sign that the report was lost.
  options.standardOutput = "/dev/full";
  const auto result = picstamp({"a.jpg"}, options);
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(fs::exists(at(defaultStamp + ".jpg")));
}

TEST_F(EndToEnd, CaptureTimeIsUtcWhateverTheTimeZone) {
  addPicture("a.jpg");
  // In the POSIX form, XYZ+11 is a zone 11 hours behind UTC. A name built from local time would
  // read 11-06-59 instead of the expected 22-06-59.
  const test::ScopedVariable farAway("TZ", "XYZ+11");
  const auto result = picstamp({"a.jpg"});
  EXPECT_EQ(result.out, "Renaming a.jpg to 98-10-29_22-06-59.jpg\n");
  EXPECT_EQ(result.status, 0);
}

// Old and new name are the same here, so a check for a taken name must not mistake the picture for
// its own obstacle. Running the program again over pictures it has already renamed thus succeeds
// and still writes the comment.
TEST_F(EndToEnd, AFileBearingItsStampNameKeepsItAndGetsItsComment) {
  const std::string name = defaultStamp + ".jpg";
  const std::string content = addPicture(name);
  const auto result = picstamp({name});
  EXPECT_EQ(result.out, "Renaming " + name + " to " + name + "\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(listDirectory(dir()), std::vector<std::string>{name});
  EXPECT_EQ(readFile(at(name)), content);
  EXPECT_EQ(readAttribute(at(name), commentAttribute),
            attributeValue(defaultComment));
}

// A run stopped between a link and its removal (on a share, or on a file
// system without RENAME_NOREPLACE) leaves a picture under both names; the
// next run takes the old one away and reports the picture as renamed.
TEST_F(EndToEnd, APictureUnderBothNamesKeepsOnlyItsStampName) {
  const std::string name = defaultStamp + ".jpg";
  const std::string content = addPicture("a.jpg");
  // A hard link gives one file two names. POSIX rename() does nothing and reports success when
  // both names belong to the same file, so a plain rename would leave a.jpg behind; the directory
  // listing below would show it.
  ASSERT_EQ(link(at("a.jpg").c_str(), at(name).c_str()), 0);
  const auto result = picstamp({"a.jpg"});
  EXPECT_EQ(result.out, "Renaming a.jpg to " + name + "\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(listDirectory(dir()), std::vector<std::string>{name});
  EXPECT_EQ(readFile(at(name)), content);
  EXPECT_EQ(readAttribute(at(name), commentAttribute),
            attributeValue(defaultComment));
}

// A share carried out a removal but its reply was lost, or answered an
// error without carrying it out: the picture ends under exactly one name.
TEST_F(EndToEnd, ARemovalWhoseReplyIsLostLosesNoPicture) {
  if (test::underWrapper() || test::underAddressSanitizer) {
    GTEST_SKIP() << "the stand-in for the share is preloaded into picstamp, "
                    "which a wrapper or a sanitizer's runtime must come before";
  }
  const std::string name = defaultStamp + ".JPG";
  // What is left is written in the order the listing returns: the stamp name starts with a digit
  // and so comes before IMG_1.JPG.
  struct Case {
    const char* lostReply;
    std::string out;
    int status;
    std::vector<std::string> left;
  } const cases[] = {
      {"carried-out", "Renaming IMG_1.JPG to " + name + "\n", 0, {name}},
      // The error may be the connection's, after the server removed it: the
      // picture keeps both names, and the comment goes on the new one.
      {"not-carried-out",
       "Renaming IMG_1.JPG to " + name +
           "\nError: Failed to rename IMG_1.JPG to " + name +
           ": Input/output error\n",
       1,
       {name, "IMG_1.JPG"}},
  };
  const test::PreloadedLibrary lostReply(PICSTAMP_LOST_REPLY);
  for (const Case& c : cases) {
    const std::string content = addPicture("IMG_1.JPG");
    const auto result = test::runProgram(
        "/usr/bin/env",
        {"env", lostReply.variable(), std::string("LOST_REPLY=") + c.lostReply,
         PICSTAMP_BINARY, "IMG_1.JPG"},
        dir());
    EXPECT_EQ(result.out, c.out) << c.lostReply;
    EXPECT_EQ(result.status, c.status) << c.lostReply;
    EXPECT_EQ(listDirectory(dir()), c.left) << c.lostReply;
    // Where both names remain, each must still give the full picture, whichever one the user
    // opens.
    for (const std::string& left : c.left) {
      EXPECT_EQ(readFile(at(left)), content) << c.lostReply << " " << left;
    }
    EXPECT_EQ(readAttribute(at(name), commentAttribute),
              attributeValue(defaultComment))
        << c.lostReply;
    // Once the share answers again, a run finishes the job.
    if (c.left.size() > 1) {
      // This run goes without the preloaded library and starts from the state the failed one left,
      // a picture under both names. It must end as if nothing had gone wrong.
      const auto rerun = picstamp({"IMG_1.JPG"});
      EXPECT_EQ(rerun.out, "Renaming IMG_1.JPG to " + name + "\n");
      EXPECT_EQ(rerun.status, 0);
      EXPECT_EQ(listDirectory(dir()), std::vector<std::string>{name});
    }
    // Both cases end with this name in place, so it has to go before the next case adds its
    // picture and compares the whole directory.
    fs::remove(at(name));
  }
}

TEST_F(EndToEnd, ACommentReplacesTheOldOneAndLeavesOtherAttributesAlone) {
  addPicture("a.jpg");
  // Flag 0 lets setxattr create or replace, and the length of 3 leaves out the terminating null.
  // The old value is shorter than the new one and must be gone entirely, not merely overwritten in
  // part.
  ASSERT_EQ(setxattr(at("a.jpg").c_str(), commentAttribute, "old", 3, 0), 0);
  ASSERT_EQ(setxattr(at("a.jpg").c_str(), "user.keep", "kept", 4, 0), 0);
  const auto result = picstamp({"a.jpg"});
  EXPECT_EQ(result.status, 0);
  const fs::path renamed = at(defaultStamp + ".jpg");
  EXPECT_EQ(readAttribute(renamed, commentAttribute),
            attributeValue(defaultComment));
  EXPECT_EQ(readAttribute(renamed, "user.keep"), "kept");
}

// Two kinds of obstacle are tried, a file and an empty directory. Both must give "File exists": a
// plain rename would silently replace the file, and for the directory would fail with a different
// error.
TEST_F(EndToEnd, NeverReplacesWhatHoldsTheNewName) {
  const std::string taken = defaultStamp + ".jpg";
  writeFile(at(taken), "first picture");
  ASSERT_EQ(setxattr(at(taken).c_str(), commentAttribute, "first's", 7, 0), 0);
  // The two stamp names differ only in the case of the extension, which is kept from the old name.
  // That way second.jpg runs into the file and other.JPG into the directory within the same run.
  fs::create_directory(at(defaultStamp + ".JPG"));
  BlockValues values;
  // A shutter value unlike the default makes the comment of second.jpg recognizable, so the check
  // below can tell it from the comment of the other picture.
  values.shutter = "60";
  const std::string second = addPicture("second.jpg", values);
  const std::string other = addPicture("other.JPG");

  const auto result = picstamp({"second.jpg", "other.JPG"});
  EXPECT_EQ(result.out, "Renaming second.jpg to " + taken +
                            "\n"
                            "Error: Failed to rename second.jpg to " +
                            taken +
                            ": File exists\n"
                            "Renaming other.JPG to " +
                            defaultStamp +
                            ".JPG\n"
                            "Error: Failed to rename other.JPG to " +
                            defaultStamp + ".JPG: File exists\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(readFile(at(taken)), "first picture");
  EXPECT_EQ(readAttribute(at(taken), commentAttribute), "first's");
  EXPECT_TRUE(fs::is_empty(at(defaultStamp + ".JPG")));
  EXPECT_EQ(readFile(at("second.jpg")), second);
  EXPECT_EQ(readFile(at("other.JPG")), other);
  // Each comment stays with the picture it describes.
  EXPECT_NE(readAttribute(at("second.jpg"), commentAttribute)
                ->find("Shutter speed: 60\n"),
            std::string::npos);
  EXPECT_EQ(readAttribute(at("other.JPG"), commentAttribute),
            attributeValue(defaultComment));
}

// Opening a FIFO for reading waits until somebody opens it for writing, so an attempt here would
// hang the run. The good picture comes last to show that the special files before it do not end
// the run.
TEST_F(EndToEnd, SpecialFilesAreNeverOpened) {
  ASSERT_EQ(mkfifo(at("fifo.jpg").c_str(), 0600), 0);
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = at("socket.jpg").string();
  // The comparison is strict because the path needs a terminating null as well. copy() does not
  // write one; it comes from the zeroes with which address was initialized.
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  socketPath.copy(address.sun_path, socketPath.size());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address),
            0);
  addPicture("good.jpg");

  const auto result =
      picstamp({"fifo.jpg", "socket.jpg", "/dev/null", "good.jpg"});
  close(sock);
  EXPECT_EQ(result.out,
            "Error: Unable to open file fifo.jpg for reading\n"
            "Error: Unable to open file socket.jpg for reading\n"
            "Error: Unable to open file /dev/null for reading\n"
            "Renaming good.jpg to 98-10-29_22-06-59.jpg\n");
  EXPECT_EQ(result.status, 1);
}

// The names hold a space, a newline, a leading dash, a byte that is not valid UTF-8, a tab and a
// backslash. Each must reach the file system and the report unchanged, with no quoting, escaping
// or reading as an option.
TEST_F(EndToEnd, NamesAreTakenByteForByte) {
  struct Case {
    std::string name, newName;
  } const cases[] = {
      {"holiday pic.jpg", "70-01-01_00-00-01.jpg"},
      {"line\nbreak.jpg", "70-01-01_00-00-02.jpg"},
      {"-n.jpg", "70-01-01_00-00-03.jpg"},
      {"caf\xE9.JPG", "70-01-01_00-00-04.JPG"},
      {"tab\there", "t70-01-01_00-00-05"},
      {"back\\slash.jpg", "70-01-01_00-00-06.jpg"},
  };
  std::vector<std::string> arguments;
  std::string expected;
  std::map<std::string, std::string> contents;
  // Counts along with the cases, so the second in each expected name is the case's position: the
  // fifth, tab\there, is taken at second 5 and becomes t70-01-01_00-00-05, with the leading t kept
  // and no extension. A case inserted in the middle shifts the names after it.
  int second = 0;
  for (const Case& c : cases) {
    contents[c.newName] =
        addPicture(c.name, capturedAt(std::to_string(++second)));
    arguments.push_back(c.name);
    expected += "Renaming " + c.name + " to " + c.newName + "\n";
  }
  const auto result = picstamp(arguments);
  EXPECT_EQ(result.out, expected);
  EXPECT_EQ(result.status, 0);
  for (const auto& [name, content] : contents) {
    EXPECT_EQ(readFile(at(name)), content) << name;
  }
  // As many entries as pictures means that no old name stayed behind next to its new one.
  EXPECT_EQ(listDirectory(dir()).size(), contents.size());
}

TEST_F(EndToEnd, AFileTooLargeForMemoryIsSkipped) {
  if (test::underAddressSanitizer || test::underWrapper()) {
    GTEST_SKIP() << "sanitizers, valgrind and emulators need more address "
                    "space";
  }
  test::writeSparseFile(at("huge.jpg"), 1LL << 30);
  addPicture("good.jpg");
  test::RunOptions options;
  options.addressSpaceLimit = 256LL << 20;
  const auto result = picstamp({"huge.jpg", "good.jpg"}, options);
  EXPECT_EQ(
      result.out,
      "Error: Insufficient memory to read file of length 1073741824 bytes\n"
      "Renaming good.jpg to 98-10-29_22-06-59.jpg\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(fs::file_size(at("huge.jpg")), 1ULL << 30);
}

TEST_F(EndToEnd, ARenameRefusedInAReadOnlyDirectory) {
  // With CAP_DAC_OVERRIDE, which root normally has, permission bits on a directory do not prevent
  // a rename. The test means something only if picstamp runs without it.
  if (!test::canDropFileOverride()) {
    test::skipUnlessRequired(
        "cannot run picstamp without CAP_DAC_OVERRIDE here, and with it a "
        "read-only directory refuses nothing");
    return;
  }
  test::RunOptions options;
  options.withoutFileOverride = true;
  fs::create_directory(at("ro"));
  // The picture has to be written before write permission is taken from the directory, or an
  // ordinary user could not create it.
  const std::string content = addPicture("ro/a.jpg");
  fs::permissions(at("ro"), fs::perms::owner_read | fs::perms::owner_exec |
                                fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read |
                                fs::perms::others_exec);
  const auto result = picstamp({"ro/a.jpg"}, options);
  EXPECT_EQ(result.out,
            "Renaming ro/a.jpg to ro/98-10-29_22-06-59.jpg\n"
            "Error: Failed to rename ro/a.jpg to ro/98-10-29_22-06-59.jpg: "
            "Permission denied\n"
            "DosSetPathInfo: 2\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(listDirectory(at("ro")), std::vector<std::string>{"a.jpg"});
  EXPECT_EQ(readFile(at("ro/a.jpg")), content);
}

TEST_F(EndToEnd, AFileSystemWithoutUserAttributesStillRenames) {
  // ramfs does not store user attributes, so writing the comment must fail while the rename works.
  // The report gets one extra line for this, but the status stays 0: a missing comment alone does
  // not fail the run.
  test::MountedFileSystem ramfs(at("ramfs"), "ramfs");
  if (!ramfs.mounted()) {
    test::skipUnlessRequired("mounting ramfs needs root");
    return;
  }
  const std::string content = addPicture("ramfs/a.jpg");
  const auto result = picstamp({"ramfs/a.jpg"});
  EXPECT_EQ(result.out,
            "Renaming ramfs/a.jpg to ramfs/98-10-29_22-06-59.jpg\n"
            "DosSetPathInfo: 282\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(readFile(at("ramfs/98-10-29_22-06-59.jpg")), content);
}

// The cameras' own files: their names, summaries and the damaged one's
// report, as on every machine picstamp is built for.
TEST_F(EndToEnd, RealCameraPicturesGetTheirNamesAndSummaries) {
  const fs::path samples = PICSTAMP_SAMPLES_DIR;
  const std::vector<std::string> names = {"agfa-sr84.jpg", "olympus-d320l.jpg",
                                          "olympus-damaged.jpg"};
  for (const std::string& name : names) {
    if (!fs::exists(samples / name)) {
      test::skipUnlessRequired("no camera samples in " + samples.string() +
                               " (configure with -DPICSTAMP_SAMPLES_DIR=...)");
      return;
    }
    fs::copy_file(samples / name, at(name));
  }
  const std::string damaged = readFile(at("olympus-damaged.jpg"));
  const auto result = picstamp(names);
  EXPECT_EQ(result.out,
            "Renaming agfa-sr84.jpg to 98-12-31_15-17-20.jpg\n"
            "Renaming olympus-d320l.jpg to 98-10-29_22-06-59.jpg\n"
            "Error: File olympus-damaged.jpg does not contain Olympus\n"
            "Aperture information\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(listDirectory(dir()),
            (std::vector<std::string>{"98-10-29_22-06-59.jpg",
                                      "98-12-31_15-17-20.jpg",
                                      "olympus-damaged.jpg"}));
  EXPECT_EQ(readAttribute(at("98-12-31_15-17-20.jpg"), commentAttribute),
            attributeValue("Date/time: 98-12-31, 15:17:20\n"
                           "Shutter speed: 6460\n"
                           "Flash status: off\n"
                           "Aperture: F11\n"
                           "Macro status: off\n"
                           "Image size: 1280-960"));
  EXPECT_EQ(readAttribute(at("98-10-29_22-06-59.jpg"), commentAttribute),
            attributeValue(test::summary("98-10-29, 22:06:59")));
  EXPECT_EQ(readFile(at("olympus-damaged.jpg")), damaged);
}

// Pictures that are not in the page cache, as in a folder nobody has opened
// for months: picstamp reads ahead, and nothing that shows may change.
class ColdFolder : public test::PicstampTest {
 protected:
  // The folder has to be on a real disk. On tmpfs the page cache is the only place the content
  // lives, so it could not be dropped and no read would ever be cold.
  ColdFolder() : PicstampTest(test::ScratchPlace::disk) {}
  void SetUp() override {
    // Tries out on one picture whether pages can be dropped here at all, and skips the test if
    // not. The probe is then removed because tests compare the whole listing of the folder.
    addPicture("probe.jpg");
    test::dropOrSkip(at("probe.jpg"));
    std::filesystem::remove(at("probe.jpg"));
  }
  /// Writes a picture and drops it from the page cache; its path.
  fs::path writeCold(const std::string& name, const BlockValues& values = {}) {
    addPicture(name, values);
    test::dropFromPageCache(at(name));
    return at(name);
  }
  /// Writes the cold picture held/a.jpg on `held`, whose device holds its
  /// read until released: the read misses the page cache however fast the
  /// device is, and so starts the look-ahead. Hold it just before picstamp
  /// runs.
  void writeHeldCold(test::HeldDisk& held) {
    // The HeldDisk must already be set up at held, or there is no such folder to write to. If the
    // pages stayed cached, the read would not miss, and the tests that wait for the look-ahead
    // would have nothing to observe.
    addPicture("held/a.jpg");
    EXPECT_TRUE(held.dropFromPageCache(at("held/a.jpg")));
  }
  /// Writes a cold picture pN.jpg taken N seconds into 1970 (N < 60) and
  /// adds it to `arguments`; its report line.
  std::string addColdPicture(int second, std::vector<std::string>& arguments) {
    const std::string name = "p" + std::to_string(second) + ".jpg";
    writeCold(name, capturedAt(std::to_string(second)));
    arguments.push_back(name);
    return "Renaming " + name + " to 70-01-01_00-00-" +
           (second < 10 ? "0" : "") + std::to_string(second) + ".jpg\n";
  }
  /// The report, with only valgrind's words about calls it does not know
  /// allowed on standard error.
  static void expectReport(const test::ProgramResult& result,
                           const std::string& out, int status) {
    EXPECT_EQ(result.out, out);
    EXPECT_EQ(result.status, status);
    if (!test::underWrapper()) {
      EXPECT_EQ(result.err, "");
    }
  }
};

// The look-ahead may see a name before an earlier rename removes or creates it. What it found must
// not decide the outcome: each file is judged by what is there when its turn comes.
TEST_F(ColdFolder, ListsThatChangeUnderwayGiveTheSameReport) {
  const std::string named = defaultStamp + ".jpg";
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    std::string out;
    int status;
  } const cases[] = {
      {"the same name twice",
       {"a.jpg", "b.jpg", "a.jpg"},
       "Renaming a.jpg to " + named +
           "\n"
           "Renaming b.jpg to 70-01-01_00-00-01.jpg\n"
           "Error: Unable to find file a.jpg\n",
       1},
      {"a later name that an earlier rename creates",
       {"a.jpg", named, "b.jpg"},
       "Renaming a.jpg to " + named + "\nRenaming " + named + " to " + named +
           "\n"
           "Renaming b.jpg to 70-01-01_00-00-01.jpg\n",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both cases leave the same two stamp names behind, which would block the renames of the next
    // case, so the folder is emptied first.
    for (const std::string& name : listDirectory(dir())) fs::remove(at(name));
    writeCold("a.jpg");
    writeCold("b.jpg", capturedAt("1"));
    expectReport(picstamp(c.arguments), c.out, c.status);
    EXPECT_EQ(listDirectory(dir()),
              (std::vector<std::string>{"70-01-01_00-00-01.jpg", named}));
  }
}

// The names of the files in `directory` opened for reading (an O_PATH open
// is no such open) since `watch` was added: inotify's IN_OPEN events.
std::set<std::string> openedSince(int watch) {
  std::set<std::string> names;
  // A read returns whole events one after another, and they are read in place, so the buffer needs
  // the alignment of the event structure.
  alignas(inotify_event) char buffer[1 << 16];
  ssize_t got = 0;
  // The descriptor must be non-blocking: once the queue is empty, read returns -1 and ends the
  // loop. A blocking one would wait here forever.
  while ((got = read(watch, buffer, sizeof buffer)) > 0) {
    for (char* at = buffer; at < buffer + got;) {
      const auto* event = reinterpret_cast<inotify_event*>(at);
      // The length is 0 for an event on the watched directory itself, which has no name to record.
      if (event->len > 0) names.insert(event->name);
      // Each event is followed by its name, padded with nulls, and len counts the padding.
      // Stepping by the structure's size alone would land inside the name.
      at += sizeof(inotify_event) + event->len;
    }
  }
  return names;
}

// picstamp is held at its first rename, after the cold read that starts
// the look-ahead and before it reaches the FIFO: the look-ahead passes the
// FIFO on its own and must leave its waiting writer waiting.
TEST_F(ColdFolder, AFifoFurtherDownIsNeverOpened) {
  test::HeldDisk held(at("held"));
  test::skipUnlessHeld(held.failure());
  // A skip or fatal failure inside a helper leaves only the helper, so the test has to look for it
  // and return by itself.
  if (IsSkipped() || HasFatalFailure()) return;
  writeHeldCold(held);
  ASSERT_EQ(mkfifo(at("fifo.jpg").c_str(), 0600), 0);
  // A writer's open waits until a reader opens the FIFO. Even a brief open for reading would let
  // it through, which makes the writer a detector that misses nothing between two checks.
  test::BlockedFifoWriter writer(at("fifo.jpg"));
  ASSERT_TRUE(writer.stillBlocked());
  std::vector<std::string> arguments = {"held/a.jpg", "fifo.jpg"};
  std::string out = "Renaming held/a.jpg to held/" + defaultStamp +
                    ".jpg\nError: Unable to open file fifo.jpg for reading\n";
  for (int second = 1; second <= 20; ++second) {
    out += addColdPicture(second, arguments);
  }
  arguments.insert(arguments.begin(), "picstamp");
  // The watch is added after the pictures are written, because creating a file is an open as well,
  // and the test's own opens would otherwise count as hints.
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(inotify_add_watch(watch, dir().c_str(), IN_OPEN), 0);
  // Held only now, so nothing the test does beforehand gets stuck on it. The run's first read then
  // waits until release(), and the checks follow only once the run stands at its rename and the
  // rest has settled; sooner, hints could still be on their way.
  held.folder().holdUntilReadOf(at("held/a.jpg"));
  test::HeldRun run(PICSTAMP_BINARY, arguments, dir());
  EXPECT_TRUE(held.folder().release());
  ASSERT_TRUE(run.held());
  ASSERT_TRUE(run.othersSettle());
  EXPECT_TRUE(writer.stillBlocked());
  // The hints passed the FIFO, up to the last picture.
  const std::set<std::string> opened = openedSince(watch);
  EXPECT_TRUE(opened.contains("p20.jpg")) << ::testing::PrintToString(opened);
  close(watch);
  // Now the run goes on to the FIFO itself and reports it as an error, hence status 1. The writer
  // is checked once more because this part of the run could have opened it too.
  expectReport(run.release(), out, 1);
  EXPECT_TRUE(writer.stillBlocked());
}

// Many files, each smaller than the kernel reads for one hint, whose sum
// passes the look-ahead's byte bound: with picstamp held at its first
// rename, the look-ahead hints exactly as many as fit within the bound.
TEST_F(ColdFolder, TheLookAheadHintsNoMoreThanItsBytesAhead) {
  test::HeldDisk held(at("held"));
  test::skipUnlessHeld(held.failure());
  if (IsSkipped() || HasFatalFailure()) return;
  writeHeldCold(held);
  constexpr std::int64_t fileBytes = 4 << 20;
  // The number of whole files that fit within the bound. If the bound were 64 MiB, for instance,
  // this would be 16: the test would list 32 files of 4 MiB and expect hints for f0 to f15 only.
  // Taking the bound from the program's own type keeps the test right when it changes.
  const std::int64_t fitting = LookAheadBounds{}.bytes / fileBytes;
  std::vector<std::string> arguments = {"picstamp", "held/a.jpg"};
  for (std::int64_t i = 0; i < 2 * fitting; ++i) {
    arguments.push_back("f" + std::to_string(i));
    test::writeSparseFile(at(arguments.back()), fileBytes);
  }
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(inotify_add_watch(watch, dir().c_str(), IN_OPEN), 0);
  held.folder().holdUntilReadOf(at("held/a.jpg"));
  test::HeldRun run(PICSTAMP_BINARY, arguments, dir());
  EXPECT_TRUE(held.folder().release());
  ASSERT_TRUE(run.held());
  ASSERT_TRUE(run.othersSettle());
  // Must be read before the run is released, since afterwards picstamp opens the remaining files
  // itself and their names would look like hints.
  const std::set<std::string> hinted = openedSince(watch);
  close(watch);
  std::set<std::string> expected;
  for (std::int64_t i = 0; i < fitting; ++i) {
    expected.insert("f" + std::to_string(i));
  }
  // Equality checks both directions: a hint too many breaks the bound, and one too few means the
  // look-ahead stopped early. It also shows that held/a.jpg, already being read, takes nothing
  // from the bound.
  EXPECT_EQ(hinted, expected);
  EXPECT_EQ(run.release().status, 1);  // the files hold no pictures
}

// As on an older kernel (tests/old_kernel, ctest's old-kernel.*), picstamp
// traced over a corpus of pictures.
class OlderKernel : public ColdFolder {
 protected:
  void SetUp() override {
    if (std::getenv("PICSTAMP_KERNEL_CALLS") == nullptr) {
      GTEST_SKIP() << "runs under tests/old_kernel (ctest's old-kernel.*)";
    }
    if (test::underAddressSanitizer) {
      GTEST_SKIP() << "LeakSanitizer does not work under strace";
    }
    if (test::runTool({"sh", "-c", "command -v strace >/dev/null"}) != 0) {
      test::skipUnlessRequired("strace is needed");
      return;
    }
    ColdFolder::SetUp();
  }
  static constexpr int pictures = 40;
  /// The system calls of picstamp, under strace -f, over the corpus in
  /// `folder`, which it must sort completely.
  std::vector<std::string> tracedRun(const std::string& folder, bool cold) {
    const test::Corpus corpus(at(folder), pictures, pictures);
    if (cold) {
      for (const std::string& name : corpus.names()) {
        EXPECT_TRUE(test::dropFromPageCache(corpus.directory() / name))
            << name << " stays in the page cache";
      }
    }
    const fs::path log = at(folder + ".trace");
    std::vector<std::string> words = {"strace", "-f", "-o", log.string(),
                                      PICSTAMP_BINARY};
    words.insert(words.end(), corpus.names().begin(), corpus.names().end());
    const auto result = test::runProgram("strace", words, corpus.directory());
    EXPECT_EQ(result.status, 0) << result.err;
    corpus.expectIntact(test::Corpus::Run::completedUninterrupted);
    std::vector<std::string> calls;
    // A call that another thread's interrupts is written in two lines,
    // "clone3({...} <unfinished ...>" and "<... clone3 resumed>) = 812": put
    // together again, per process.
    std::map<std::string, std::string> unfinished;
    std::ifstream trace(log);
    for (std::string line; std::getline(trace, line);) {
      // strace pads the process number to five places: "812   clone(".
      const std::string process = line.substr(0, line.find(' '));
      const auto at = line.find_first_not_of(' ', line.find(' '));
      if (at == std::string::npos) continue;
      std::string call = line.substr(at);
      constexpr std::string_view cut = " <unfinished ...>";
      if (call.ends_with(cut)) {
        unfinished[process] = call.substr(0, call.size() - cut.size());
        continue;
      }
      constexpr std::string_view resumed = " resumed>";
      if (const auto first = unfinished.find(process);
          call.starts_with("<... ") && first != unfinished.end()) {
        const auto rest = call.find(resumed);
        if (rest != std::string::npos) {
          call = first->second + call.substr(rest + resumed.size());
          unfinished.erase(first);
        }
      }
      calls.push_back(call);
    }
    return calls;
  }
  /// How many of `calls` are of `name` and answer `answer`, if given.
  static int count(const std::vector<std::string>& calls,
                   const std::string& name, const std::string& answer = "") {
    return static_cast<int>(
        std::count_if(calls.begin(), calls.end(), [&](const std::string& call) {
          return call.starts_with(name + "(") &&
                 call.find(answer) != std::string::npos;
        }));
  }
};

// Each call that the kernel lacks answers ENOSYS once per run, not once per
// file, wherever picstamp asks it: the status, the rename, and the probes of
// the page cache, its own and the look-ahead's.
TEST_F(OlderKernel, EachMissingCallIsTriedOncePerRun) {
  std::map<std::string, int> missing;  // call -> ENOSYS answers
  for (const std::string& call : tracedRun("pictures", true)) {
    if (call.find("= -1 ENOSYS") != std::string::npos) {
      ++missing[call.substr(0, call.find('('))];
    }
  }
  ASSERT_FALSE(missing.empty()) << "no call answered ENOSYS";
  for (const auto& [call, times] : missing) {
    // The C library's own: once for each thread it starts.
    if (call == "rseq" || call == "clone3") continue;
    EXPECT_EQ(times, 1) << call;
  }
}

// Whatever the kernel lacks, the look-ahead's thread starts in a cold folder
// and not in a warm one, where probing the page cache costs each file at
// most one call: where neither RWF_NOWAIT nor cachestat tells, a mapping's
// mincore (mmap, mincore, munmap) for every third file or fewer.
TEST_F(OlderKernel, TheLookAheadStartsInAColdFolderAndNotInAWarmOne) {
  const auto threadsStarted = [](const std::vector<std::string>& calls) {
    return count(calls, "clone", "CLONE_THREAD") -
           count(calls, "clone", "= -1") + count(calls, "clone3", "= ") -
           count(calls, "clone3", "= -1");
  };
  const std::vector<std::string> cold = tracedRun("cold", true);
  EXPECT_GE(threadsStarted(cold), 1);
  EXPECT_GE(count(cold, "fadvise64", "POSIX_FADV_WILLNEED"), 1);

  const std::vector<std::string> warm = tracedRun("warm", false);
  EXPECT_EQ(threadsStarted(warm), 0);
  EXPECT_EQ(count(warm, "fadvise64"), 0);
  EXPECT_LE(count(warm, "mincore") * 3, pictures);
}

}  // namespace
}  // namespace picstamp
