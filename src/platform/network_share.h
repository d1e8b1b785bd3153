// Which file systems are network shares.
#pragma once

#include <linux/magic.h>

namespace picstamp {

/// Whether a file system of statfs type `type` is a network share, SMB or
/// NFS: the server owns its directories, and every request its client
/// makes waits a round trip.
constexpr bool isNetworkShare(long type) {
  return type == CIFS_SUPER_MAGIC || type == SMB2_SUPER_MAGIC ||
         type == NFS_SUPER_MAGIC;
}

}  // namespace picstamp
