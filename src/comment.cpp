#include "comment.h"

#include <cerrno>
#include <new>

#include "format.h"
#include "platform/os2_ea.h"

namespace picstamp {
namespace {

std::string_view onOff(bool flag) { return flag ? "on" : "off"; }

void putLe(unsigned char* at, std::size_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) {
    at[i] = static_cast<unsigned char>(value >> (8 * i));
  }
}

void reportRefusal(int code, std::string& out) {
  out.append("DosSetPathInfo: ").append(std::to_string(code)).append("\n");
}

}  // namespace

void buildCommentText(const PictureInfo& info, std::string& text) {
  text.assign("Date/time: ");
  appendDateTime(text, info.captureTime, '-', ", ", ':');
  say(text, {"\nShutter speed: ", info.shutterText,    //
             "\nFlash status: ", onOff(info.flashOn),  //
             "\nAperture: F", info.apertureText,       //
             "\nMacro status: ", onOff(info.macroOn),  //
             "\nImage size: ", info.imageSizeText});
}

std::optional<CommentList> buildCommentList(std::string_view text) {
  const std::size_t n = text.size();
  const std::size_t cbName = commentAttributeName.size();
  const std::size_t cbValue = n + 10;  // MVMT header, entry header, text
  // As OS/2 counts: cbList 4, oNextEntryOffset 4, fEA 1, cbName 1,
  // cbValue 2, the name's NUL 1, the text's NUL 1 and one spare byte.
  const std::size_t cbList = cbName + cbValue + 15;

  CommentList list{std::unique_ptr<unsigned char[]>(
                       new (std::nothrow) unsigned char[cbList]()),
                   cbList};
  if (!list.bytes) return std::nullopt;
  unsigned char* at = list.bytes.get();
  putLe(at, cbList, 4);
  putLe(at + 4, 0, 4);  // oNextEntryOffset: the only entry
  at[8] = 0;            // fEA
  at[9] = static_cast<unsigned char>(cbName);
  putLe(at + 10, cbValue, 2);
  commentAttributeName.copy(reinterpret_cast<char*>(at + 12), cbName);
  at += 12 + cbName + 1;  // the name's NUL is already there
  putLe(at, eatMvmt, 2);
  putLe(at + 2, 0, 2);  // code page
  putLe(at + 4, 1, 2);  // one entry
  putLe(at + 6, eatAscii, 2);
  putLe(at + 8, n, 2);
  text.copy(reinterpret_cast<char*>(at + 10), n);
  return list;
}

void writeCommentEA(const char* path, std::string_view text,
                    FileSystem& fileSystem, std::string& out) {
  if (text.size() > maxCommentLength) {
    reportRefusal(os2EaListInconsistent, out);
    return;
  }
  const auto list = buildCommentList(text);
  if (!list) {
    reportRefusal(os2ErrorFromErrno(ENOMEM), out);
    return;
  }
  const int code = fileSystem.setPathInfo(path, list->view());
  if (code != 0) reportRefusal(code, out);
}

void storeExposureComment(const PictureInfo& info, const char* path,
                          FileSystem& fileSystem, std::string& out) {
  std::string text;
  buildCommentText(info, text);
  writeCommentEA(path, text, fileSystem, out);
}

}  // namespace picstamp
