// What the environment says to the tests: where a test must run rather than
// skip (CI, the guests), and variables set for one test, such as TZ.
#pragma once

#include <optional>
#include <string>

namespace picstamp::test {

/// Sets an environment variable for its lifetime, then puts back what was
/// there (TZ: and tells the C library both times).
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value);
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;
  ~ScopedVariable();

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

/// Whether CI demands that every file-system test run rather than skip
/// (PICSTAMP_TEST_ALL_FILE_SYSTEMS).
bool everyFileSystemTestMustRun();

/// Where a test must run rather than skip.
enum class Required {
  everywhere,  // wherever every file-system test must run (CI, the guests)
  inGuests,    // in the guests, which boot kernels chosen for it
};

/// Skips the running test, saying why, on a machine that lacks what it
/// needs (root, a tool, a driver, a disk); fails it where it is required.
/// Every such skip goes through here; skips of a case that does not apply
/// (under a sanitizer, without cachestat, on tmpfs) do not. Callers return
/// at once.
void skipUnlessRequired(const std::string& why,
                        Required where = Required::everywhere);

}  // namespace picstamp::test
