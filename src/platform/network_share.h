// Which file systems are network shares.
#pragma once

#include <linux/magic.h>

#include "platform/file_system.h"

namespace picstamp {

/// Whether a file system of statfs type `type` is a network share, SMB or
/// NFS: the server owns its directories, and every request its client
/// makes waits a round trip.
constexpr bool isNetworkShare(long type) {
  return type == CIFS_SUPER_MAGIC || type == SMB2_SUPER_MAGIC ||
         type == NFS_SUPER_MAGIC;
}

/// How the client of a file system of statfs type `type` sends requests.
/// The kernel's NFS client turns Nagle's rule off on its sockets; its SMB
/// client keeps it by default.
constexpr ShareClient shareClientFor(long type) {
  if (type == NFS_SUPER_MAGIC) return ShareClient::sendsAtOnce;
  return isNetworkShare(type) ? ShareClient::takesTurns : ShareClient::none;
}

/// Whether hints on a file system of statfs type `type` keep their files
/// open for the files' own turns (kept_descriptors.h): on NFS.
constexpr bool hintsKeepDescriptors(long type) {
  return type == NFS_SUPER_MAGIC;
}

}  // namespace picstamp
