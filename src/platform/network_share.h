// Which file systems are network shares.
#pragma once

namespace picstamp {

/// Whether a file system of statfs type `type` (linux/magic.h) is a network
/// share, SMB or NFS: the server owns its directories, and every request
/// its client makes waits a round trip.
constexpr bool isNetworkShare(long type) {
  return type == 0xFF534D42     // CIFS_SUPER_MAGIC
         || type == 0xFE534D42  // SMB2_SUPER_MAGIC
         || type == 0x6969;     // NFS_SUPER_MAGIC
}

}  // namespace picstamp
