// Where the program's report goes.
#pragma once

#include <string_view>

namespace picstamp {

class Output {
 public:
  virtual ~Output() = default;
  virtual void write(std::string_view text) = 0;
  /// Delivers what was written; false when any of it could not be.
  virtual bool flush() = 0;
};

/// Standard output through stdio's buffer: line by line on a terminal, in
/// large blocks into a pipe or file.
class StandardOutput final : public Output {
 public:
  void write(std::string_view text) override;
  bool flush() override;
};

}  // namespace picstamp
