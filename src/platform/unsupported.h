// Telling a call that this kernel or file system lacks from one it refused.
#pragma once

#include <cerrno>

namespace picstamp {

/// Whether `error` says that the call, or one of its flags, is not offered
/// here at all (rather than refused for this file). On Linux EOPNOTSUPP and
/// ENOTSUP are one value.
constexpr bool isUnsupported(int error) {
  return error == EINVAL || error == ENOSYS || error == ENOTSUP;
}

}  // namespace picstamp
