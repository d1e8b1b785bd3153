/*
 * Sets variables for one test and restores them after, and turns a skip into a fatal failure where
 * the environment demands the test.
 */
#include "environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string_view>

namespace picstamp::test {

ScopedVariable::ScopedVariable(const char* name, const char* value)
    : name_(name) {
  // Copied before setenv, which may invalidate getenv's pointer; an unset variable leaves saved_
  // empty, so the destructor unsets it.
  if (const char* was = std::getenv(name)) saved_ = was;
  setenv(name, value, 1);
  if (std::string_view(name) == "TZ") tzset();
}

ScopedVariable::~ScopedVariable() {
  if (saved_) {
    setenv(name_, saved_->c_str(), 1);
  } else {
    unsetenv(name_);
  }
  if (std::string_view(name_) == "TZ") tzset();
}

bool everyFileSystemTestMustRun() {
  return std::getenv("PICSTAMP_TEST_ALL_FILE_SYSTEMS") != nullptr;
}

void skipUnlessRequired(const std::string& why, Required where) {
  const bool required = where == Required::inGuests
                            ? std::getenv("PICSTAMP_IN_GUEST") != nullptr
                            : everyFileSystemTestMustRun();
  // Both macros return from this function only, not from the test.
  if (required) FAIL() << why;
  GTEST_SKIP() << why;
}

}  // namespace picstamp::test
