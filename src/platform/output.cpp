#include "platform/output.h"

#include <cstdio>

namespace picstamp {

void StandardOutput::write(std::string_view text) {
  // A short write sets the stream's error flag, which flush() reports.
  (void)std::fwrite(text.data(), 1, text.size(), stdout);
}

bool StandardOutput::flush() {
  return std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
}

}  // namespace picstamp
