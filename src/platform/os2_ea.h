// The OS/2 extended-attribute shapes that picstamp keeps: the FEA2LIST that
// DosSetPathInfo takes, and the OS/2 error codes it answers with.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

namespace picstamp {

inline constexpr std::uint16_t eatMvmt = 0xFFDF;
inline constexpr std::uint16_t eatAscii = 0xFFFD;

/// Byte offsets within an FEA2LIST: cbList, then one FEA2 per entry.
namespace fea2 {
inline constexpr std::size_t listHeaderSize = 4;  // cbList
inline constexpr std::size_t entryHeaderSize =
    8;  // oNext, fEA, cbName, cbValue
}  // namespace fea2

/// One FEA2 entry, viewing the list it was read from.
struct Fea2Entry {
  std::uint8_t flags = 0;
  std::string_view name;
  std::span<const unsigned char> value;
};

/// Calls `visit` with each entry of an FEA2LIST, in order, for as long as it
/// answers 0; returns its last answer. Returns -1 before visiting anything
/// when a field points outside the list or a name lacks its NUL.
int visitFea2List(std::span<const unsigned char> list,
                  const std::function<int(const Fea2Entry&)>& visit);

/// The OS/2 error code that stands for an errno value of a refused call.
int os2ErrorFromErrno(int error);

/// ERROR_EA_LIST_INCONSISTENT, also the answer to an oversized value.
inline constexpr int os2EaListInconsistent = 255;

}  // namespace picstamp
