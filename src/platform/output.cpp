#include "platform/output.h"

#include <cstdio>

namespace picstamp {

void StandardOutput::write(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace picstamp
