// The exposure summary and its home, the file's .COMMENTS extended attribute.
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

/// The longest text one EAT_ASCII entry holds: the attribute's value, its
/// 8 bytes of EAT_MVMT header and 2 of entry header before the text, must
/// fit the FEA2's two-byte cbValue (65535).
inline constexpr std::size_t maxCommentLength = 65525;

/// Replaces `text` with the six-line exposure summary of `info`; the last
/// line has no line end.
void buildCommentText(const PictureInfo& info, std::string& text);

/// An FEA2LIST with the one attribute .COMMENTS: an EAT_MVMT value holding
/// one EAT_ASCII entry.
struct CommentList {
  std::unique_ptr<unsigned char[]> bytes;
  std::size_t size = 0;
  [[nodiscard]] std::span<const unsigned char> view() const {
    return {bytes.get(), size};
  }
};

/// The list for `text` (at most maxCommentLength bytes); nothing when memory
/// runs out.
std::optional<CommentList> buildCommentList(std::string_view text);

/// Stores `text` as the .COMMENTS attribute of the file `path` names. A
/// refusal appends "DosSetPathInfo: <OS/2 code>" to `out`.
void writeCommentEA(const char* path, std::string_view text,
                    FileSystem& fileSystem, std::string& out);

/// Builds the summary of `info` and stores it on `path`.
void storeExposureComment(const PictureInfo& info, const char* path,
                          FileSystem& fileSystem, std::string& out);

}  // namespace picstamp
