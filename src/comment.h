// The exposure summary and its home, the file's .COMMENTS extended attribute,
// stored as OS/2 stored it: the same value bytes, and a refusal reported
// with the code that DosSetPathInfo would have answered.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "picture_info.h"
#include "platform/file_system.h"

namespace picstamp {

inline constexpr std::string_view commentAttributeName = ".COMMENTS";

/// The longest text the attribute holds. OS/2 counts the value's length
/// (the text and its 10 bytes of header, see buildCommentValue) in 16 bits:
/// 65535 - 10.
inline constexpr std::size_t maxCommentLength = 65525;

/// Replaces `text` with the six-line exposure summary of `info`; the last
/// line has no line end.
void buildCommentText(const PictureInfo& info, std::string& text);

/// The attribute's value for `text`, in OS/2's multi-valued form: an
/// EAT_MVMT header (type, code page 0, one entry) and one EAT_ASCII entry
/// (type, length, text), little-endian.
struct CommentValue {
  std::unique_ptr<unsigned char[]> bytes;
  std::size_t size = 0;
  [[nodiscard]] std::span<const unsigned char> view() const {
    return {bytes.get(), size};
  }
};

/// The value for `text` (at most maxCommentLength bytes); nothing when
/// memory runs out.
std::optional<CommentValue> buildCommentValue(std::string_view text);

/// The OS/2 error code that DosSetPathInfo answers where Linux answers the
/// errno value `error`.
int os2ErrorFromErrno(int error);

/// ERROR_EA_LIST_INCONSISTENT, OS/2's answer to a value too long.
inline constexpr int os2EaListInconsistent = 255;

/// Stores `text` as the .COMMENTS attribute of the file `path` names. A
/// refusal appends "DosSetPathInfo: <OS/2 code>" to `out`.
void writeCommentEA(const char* path, std::string_view text,
                    FileSystem& fileSystem, std::string& out);

}  // namespace picstamp
