/*
 * Runs picstamp on the POSIX file system and standard output, and exits with the status it
 * returns.
 */
#include <span>

#include "driver.h"
#include "platform/output.h"
#include "platform/posix_file_system.h"

int main(int argc, char** argv) {
  picstamp::PosixFileSystem fileSystem;
  picstamp::StandardOutput output;
  return picstamp::runPicstamp(
      std::span<const char* const>(argv, static_cast<std::size_t>(argc)),
      fileSystem, output);
}
