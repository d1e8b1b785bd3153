// How picstamp works around a network share's round trips: figures that
// benchmarks chose for each kind of file system, apart from the facts of
// the file systems themselves (platform/file_system_kind.h).
#pragma once

#include <chrono>
#include <cstddef>

#include "platform/file_system_kind.h"
#include "platform/kept_descriptors.h"

namespace picstamp {

/// What picstamp does ahead of the file it is at, and while it handles it,
/// on one kind of file system.
struct ShareSettings {
  /// How many comments are stored at once, on how many threads of their
  /// own, while the next files are read and renamed; none where each is
  /// stored before the next file is looked at.
  std::size_t commentsTogether = 0;
  std::size_t commentThreads = 0;
  /// Where hints go together: how many files ahead they reach at most;
  /// how far in picstamp's time (they reach only the files it gets to
  /// within that); and how many hinted files are left ahead of picstamp
  /// when the window is filled again (at most a third of it).
  std::size_t hintReach = 0;
  std::chrono::nanoseconds hintHorizon{};
  std::size_t refillWhenLeft = 0;

  friend constexpr bool operator==(const ShareSettings&,
                                   const ShareSettings&) = default;
};

/// The client keeps what a hint fetched for about a second (its deferred
/// close and attribute cache): a hint that expires before picstamp reaches
/// its file costs the round trips twice.
inline constexpr std::chrono::nanoseconds clientKeepsHints =
    std::chrono::milliseconds(900);

/// A refill takes three exchanges (lookup, open, read), well within the time
/// of two files: every refill fewer is one wait fewer for picstamp's own
/// requests on the connection.
inline constexpr std::size_t refillWithTwoLeft = 2;

/// Each group of requests sent apart from the renames delays a rename by a
/// round trip on SMB, so the groups are few and large: 32 comments and 12
/// hints measured 0.52 x the floor against 0.60 x for 8 and 6 at 10 ms
/// (doc/performance.md).
inline constexpr ShareSettings smbSettings{.commentsTogether = 32,
                                           .commentThreads = 32,
                                           .hintReach = 12,
                                           .hintHorizon = clientKeepsHints,
                                           .refillWhenLeft = refillWithTwoLeft};

/// 8 comments and 6 hints on NFS (doc/performance.md).
inline constexpr ShareSettings nfsSettings{.commentsTogether = 8,
                                           .commentThreads = 8,
                                           .hintReach = 6,
                                           .hintHorizon = clientKeepsHints,
                                           .refillWhenLeft = refillWithTwoLeft};

/// The settings for a folder of kind `kind`: none but on SMB and NFS, whose
/// sizes suit one client alone.
constexpr ShareSettings shareSettings(const FileSystemKind& kind) {
  if (kind == smbShare) return smbSettings;
  if (kind == nfsShare) return nfsSettings;
  return {};
}

/// The most files ahead that hints reach on any kind: what a window of
/// hints made together must hold, and what kept descriptors must exceed.
inline constexpr std::size_t largestHintReach = [] {
  std::size_t most = 0;
  for (const FileSystemKind& kind : allKinds) {
    const std::size_t reach = shareSettings(kind).hintReach;
    most = reach > most ? reach : most;
  }
  return most;
}();
static_assert(KeptDescriptors::atMost > largestHintReach);

}  // namespace picstamp
