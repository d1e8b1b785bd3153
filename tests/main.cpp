// The test program's entry: GoogleTest's own, and where the test run asks
// for it (PICSTAMP_SKIP_LOG), a line for each skipped test saying why, so
// that the run can end with one line per reason (tests/test_summary).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>

namespace {

class SkipLog final : public testing::EmptyTestEventListener {
 public:
  explicit SkipLog(std::string path) : path_(std::move(path)) {}

 private:
  void OnTestPartResult(const testing::TestPartResult& result) override {
    if (!result.skipped()) return;
    std::string line = result.message();
    if (line.empty()) line = "no reason given";
    for (char& c : line) {
      if (c == '\n') c = ' ';
    }
    line += '\n';
    // One write in append mode, so that the lines of tests running at once
    // stay whole. A log that cannot be written loses only the summary.
    std::ofstream log(path_, std::ios::app | std::ios::binary);
    log.write(line.data(), static_cast<std::streamsize>(line.size()));
  }

  std::string path_;
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const char* log = std::getenv("PICSTAMP_SKIP_LOG");
  if (log != nullptr && *log != '\0') {
    // The listeners take ownership.
    testing::UnitTest::GetInstance()->listeners().Append(new SkipLog(log));
  }
  return RUN_ALL_TESTS();
}
