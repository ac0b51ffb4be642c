/*
 * Maps a file extension, with or without its leading dot and in upper or lower case, to a MIME
 * type through a fixed table, giving an empty string for one that is not listed.
 */
#include <string>
#include <string_view>

#include "core/base/text.h"
#include "core/platform/platform.h"

namespace kavo::platform {

std::string MimeTypeByExtension(std::string_view ext) {
  // Only one dot is dropped: ".PNG" becomes "png" and is found, while "a.png" stays whole and
  // matches no row.
  if (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
  std::string e = ToLowerAscii(ext);
  static const struct {
    const char* ext;
    const char* mime;
  } kTable[] = {
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"webp", "image/webp"},
      {"gif", "image/gif"},
      {"mp4", "video/mp4"},
      {"webm", "video/webm"},
      {"mov", "video/quicktime"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
      {"ogg", "audio/ogg"},
      {"m4a", "audio/mp4"},
      {"flac", "audio/flac"},
      {"json", "application/json"},
      {"txt", "text/plain; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
  };
  for (const auto& row : kTable) {
    if (e == row.ext) return row.mime;
  }
  return "";
}

}  // namespace kavo::platform
