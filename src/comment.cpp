/*
 * Turns exposure data into summary text, packs text into the attribute's binary value and hands
 * that to the file system. writeCommentEA takes finished text, such as buildCommentText makes,
 * checks its length, then builds and stores the value. It returns no failure: a refusal becomes
 * one line in `out`, with errno values translated to OS/2 codes first. The functions share no
 * state between calls.
 */
#include "comment.h"

#include <cerrno>
#include <cstdint>
#include <new>

#include "format.h"

namespace picstamp {
namespace {

std::string_view onOff(bool flag) { return flag ? "on" : "off"; }

// Keeps only the low 16 bits, so a larger value would be cut silently; 300 (0x012C) is written as
// 2C 01.
void putLe16(unsigned char* at, std::size_t value) {
  at[0] = static_cast<unsigned char>(value);
  at[1] = static_cast<unsigned char>(value >> 8);
}

void reportRefusal(int code, std::string& out) {
  out.append("DosSetPathInfo: ").append(std::to_string(code)).append("\n");
}

}  // namespace

void buildCommentText(const PictureInfo& info, std::string& text) {
  text.assign("Date/time: ");
  appendDateTime(text, info.captureTime, '-', ", ", ':');
  appendAll(text, {"\nShutter speed: ", info.shutterText,    //
                   "\nFlash status: ", onOff(info.flashOn),  //
                   "\nAperture: F", info.apertureText,       //
                   "\nMacro status: ", onOff(info.macroOn),  //
                   "\nImage size: ", info.imageSizeText});
}

std::optional<CommentValue> buildCommentValue(std::string_view text) {
  constexpr std::uint16_t eatMvmt = 0xFFDF;
  constexpr std::uint16_t eatAscii = 0xFFFD;
  constexpr std::size_t header = 10;  // EAT_MVMT's 6 bytes, EAT_ASCII's 4
  const std::size_t n = text.size();
  // The nothrow form gives null instead of throwing, which the test below turns into an empty
  // result. The bytes start uninitialised; the writes below fill all of them.
  CommentValue value{std::unique_ptr<unsigned char[]>(
                         new (std::nothrow) unsigned char[header + n]),
                     header + n};
  if (!value.bytes) return std::nullopt;
  unsigned char* at = value.bytes.get();
  putLe16(at, eatMvmt);
  putLe16(at + 2, 0);  // code page
  putLe16(at + 4, 1);  // one entry
  putLe16(at + 6, eatAscii);
  putLe16(at + 8, n);
  // Copies no terminating NUL: the length field alone marks the end, and empty text leaves just
  // the header.
  text.copy(reinterpret_cast<char*>(at + header), n);
  return value;
}

int os2ErrorFromErrno(int error) {
  switch (error) {
    case ENOENT: return 2;   // ERROR_FILE_NOT_FOUND
    case ENOTDIR: return 3;  // ERROR_PATH_NOT_FOUND
    case EACCES:
    case EPERM: return 5;   // ERROR_ACCESS_DENIED
    case ENOMEM: return 8;  // ERROR_NOT_ENOUGH_MEMORY
    case EROFS: return 19;  // ERROR_WRITE_PROTECT
    case ENOSPC:
    case EDQUOT: return 112;        // ERROR_DISK_FULL
    case ENAMETOOLONG: return 206;  // ERROR_FILENAME_EXCED_RANGE
    case E2BIG:
    case ERANGE: return os2EaListInconsistent;
#if EOPNOTSUPP != ENOTSUP
    // Where both names have one value, a second case label would not compile.
    case EOPNOTSUPP:
#endif
    case ENOTSUP: return 282;  // ERROR_EAS_NOT_SUPPORTED
    default: return 31;        // ERROR_GEN_FAILURE
  }
}

void writeCommentEA(const char* path, std::string_view text,
                    FileSystem& fileSystem, std::string& out) {
  // Must come before the build, whose 16-bit length field could not hold every longer size.
  if (text.size() > maxCommentLength) {
    reportRefusal(os2EaListInconsistent, out);
    return;
  }
  const auto value = buildCommentValue(text);
  if (!value) {
    reportRefusal(os2ErrorFromErrno(ENOMEM), out);
    return;
  }
  // The view borrows the bytes `value` owns, so `value` must outlive this call.
  const int error =
      fileSystem.setAttribute(path, commentAttributeName, value->view());
  if (error != 0) reportRefusal(os2ErrorFromErrno(error), out);
}

}  // namespace picstamp
