// Streamed uploads: media files that become capability inputs (stored under
// the outputs root) and plugin packages (a temporary file handed to
// Install). Nothing is held whole in memory; a failed upload leaves no file.
#include <re2/re2.h>

#include <cstdlib>
#include <ctime>
#include <memory>

#include "core/base/rand.h"
#include "core/base/text.h"
#include "core/facade/httpapi/conn.h"
#include "core/facade/httpapi/internal.h"
#include "core/facade/httpapi/multipart.h"
#include "core/platform/files.h"
#include "core/platform/fs.h"
#include "core/platform/tempdir.h"

namespace kavo::httpapi::internal {

namespace {

constexpr size_t kMaxStemChars = 60;

bool IsMultipart(const httplib::Request& req) {
  return MediaType(req) == "multipart/form-data" && req.is_multipart_form_data() &&
         req.get_header_value("Content-Type").find("boundary=") != std::string::npos;
}

uint64_t DeclaredLength(const httplib::Request& req) {
  return req.has_header("Content-Length") ? req.get_header_value<uint64_t>("Content-Length") : 0;
}

Err InvalidMultipart() {
  return contract::NewError(contract::kCodeInvalidRequest, "invalid_multipart", "Dữ liệu tải lên không hợp lệ");
}

Err MediaTooLarge() {
  return contract::NewError(contract::kCodeInvalidRequest, "upload_too_large", "File quá lớn (tối đa 200MB)");
}

Err PackageTooLarge() {
  return contract::NewError(contract::kCodeInvalidRequest, "upload_too_large", "File quá lớn (tối đa 500MB)");
}

// A failed media upload read: the cap, or anything else.
Err UploadErr(bool too_large) {
  if (too_large) return MediaTooLarge();
  return contract::NewError(contract::kCodeInvalidRequest, "invalid_upload", "Tải file lên thất bại");
}

// The uploaded file's own name: the last element of the client's path, with
// either separator.
std::string ClientFileName(const std::string& raw) {
  std::string name = ReplaceAll(raw, "\\", "/");
  size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

std::string LocalDay() {
  time_t now = ::time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  return Sprintf("%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string TempDir(const Options& opts) {
  if (!opts.TempDir.empty()) return opts.TempDir;
  return platform::TempRoot();
}

// What the multipart callbacks found while the body streamed in.
struct Receive {
  bool got_file = false;  // the "file" part has begun
  bool in_file = false;   // its data is arriving now
  bool too_large = false;
  bool write_failed = false;
  Err refused;            // an answer decided inside a callback
  platform::File file;
  std::string path;
  uint64_t total = 0;     // body bytes seen, for the cap
  int64_t written = 0;

  void Discard() {
    file.Close().IgnoreError();
    if (!path.empty()) platform::RemoveFile(path).IgnoreError();
  }
};

// Size of the blocks read from the connection for an upload body.
constexpr size_t kUploadBlock = 1 << 20;

// Streams the parts, giving the first "file" part to `open_file` (which
// opens rec.file or sets rec.refused) and its bytes to rec.file.
//
// A body with a Content-Length is read straight from the connection in
// large blocks and parsed here (httplib's reader hands out 4 KiB at a time
// and copies every byte through its own parser); a chunked body goes
// through httplib's multipart reader.
template <typename OpenFn>
bool ReceiveParts(Call& c, uint64_t cap, Receive& rec, OpenFn open_file) {
  auto OnPart = [&](const std::string& name, const std::string& filename) {
    rec.in_file = false;  // a new part ends the previous one
    if (rec.got_file || name != "file") return true;  // skipped, its data discarded
    rec.got_file = true;
    if (!open_file(filename)) return false;
    rec.in_file = true;
    return true;
  };
  // A part's bytes: into the file when it is the file part, else dropped.
  auto OnBytes = [&](const char* data, size_t n) {
    if (!rec.in_file) return true;
    if (rec.file.WriteAll(std::string_view(data, n))) {
      rec.write_failed = true;
      return false;
    }
    rec.written += static_cast<int64_t>(n);
    return true;
  };

  Conn* conn = CurrentConn();
  std::string boundary = MultipartBoundary(c.req.get_header_value("Content-Type"));
  if (conn == nullptr || c.req.has_header("Transfer-Encoding") || !c.req.has_header("Content-Length") ||
      boundary.empty()) {
    return (*c.reader)(
        [&](const httplib::MultipartFormData& part) { return OnPart(part.name, part.filename); },
        [&](const char* data, size_t n) {
          // The bytes count against the cap as they arrive.
          rec.total += n;
          if (rec.total > cap) {
            rec.too_large = true;
            return false;
          }
          return OnBytes(data, n);
        });
  }

  // The body counts against the cap as it arrives, multipart framing
  // included, as with httplib's reader.
  uint64_t remaining = DeclaredLength(c.req);
  MultipartParser parser(boundary, [&](const PartHeader& h) { return OnPart(h.name, h.filename); }, OnBytes);
  std::unique_ptr<char[]> block(new char[kUploadBlock]);
  ConnStream strm(conn);
  while (remaining > 0) {
    ssize_t got = strm.read(block.get(), static_cast<size_t>(std::min<uint64_t>(remaining, kUploadBlock)));
    if (got <= 0) return false;  // the client went away
    remaining -= static_cast<uint64_t>(got);
    rec.total += static_cast<uint64_t>(got);
    if (rec.total > cap) {
      rec.too_large = true;
      return false;
    }
    if (!parser.Feed(block.get(), static_cast<size_t>(got))) return false;
  }
  return parser.Complete();
}

}  // namespace

bool AcceptedMediaExt(const std::string& ext) {
  static const char* const kExts[] = {".png", ".jpg", ".jpeg", ".webp", ".gif", ".bmp", ".avif", ".mp4",
                                      ".mov", ".webm", ".m4v", ".mp3", ".wav", ".m4a", ".ogg"};
  for (const char* e : kExts) {
    if (ext == e) return true;
  }
  return false;
}

std::string SanitizeStem(const std::string& stem) {
  static const RE2 kOther("[^\\p{L}\\p{N}._-]+");
  // Each invalid UTF-8 byte stands for U+FFFD, which is not a letter.
  std::string s;
  for (size_t i = 0; i < stem.size();) {
    size_t len = 1;
    char32_t r = DecodeRune(stem, i, &len);
    if (r == 0xFFFD && len == 1) {
      AppendRune(s, r);
    } else {
      s.append(stem, i, len);
    }
    i += len;
  }
  RE2::GlobalReplace(&s, kOther, "_");
  size_t b = s.find_first_not_of("_.");
  if (b == std::string::npos) return "file";
  size_t e = s.find_last_not_of("_.");
  s = s.substr(b, e - b + 1);
  // At most 60 characters, counted as code points.
  size_t chars = 0;
  for (size_t i = 0; i < s.size();) {
    if (chars == kMaxStemChars) {
      s.resize(i);
      break;
    }
    size_t len = 1;
    DecodeRune(s, i, &len);
    i += len;
    ++chars;
  }
  return s.empty() ? "file" : s;
}

void Api::Upload(Call& c) {
  if (opts_.OutputsRoot.empty()) {
    WriteError(c.res, contract::NewError(contract::kCodeInternal, "no_outputs_root", "Chưa cấu hình thư mục đầu ra"));
    return;
  }
  const uint64_t cap = static_cast<uint64_t>(opts_.MediaUploadLimit);
  if (!IsMultipart(c.req) || c.reader == nullptr) {
    WriteError(c.res, InvalidMultipart());
    return;
  }
  if (DeclaredLength(c.req) > cap) {
    WriteError(c.res, UploadErr(true));
    return;
  }

  Receive rec;
  std::string name;
  bool ok = ReceiveParts(c, cap, rec, [&](const std::string& filename) {
    name = ClientFileName(filename);
    size_t dot = name.rfind('.');
    std::string ext = dot == std::string::npos ? "" : ToLowerAscii(name.substr(dot));
    if (!AcceptedMediaExt(ext)) {
      rec.refused = InvalidParams("file", "Chỉ nhận ảnh, video hoặc âm thanh");
      return false;
    }
    std::string stem = SanitizeStem(name.substr(0, dot));
    std::string dir = JoinPath(JoinPath(opts_.OutputsRoot, "_uploads"), LocalDay());
    if (MkdirAll(dir, 0755)) {
      rec.refused = contract::NewError(contract::kCodeInternal, "upload_dir", "Không tạo được thư mục tải lên");
      return false;
    }
    auto rnd = RandomBytes(4);
    std::string path =
        JoinPath(dir, stem + "-" + (rnd.ok() ? HexEncode(*rnd) : std::string("00000000")) + ext);
    auto file = rnd.ok() ? platform::File::Open(path, platform::OpenFor::kCreateNew, 0644)
                         : Result<platform::File>(rnd.err());
    if (!file.ok()) {
      rec.refused = contract::NewError(contract::kCodeInternal, "upload_write", "Không ghi được file");
      return false;
    }
    rec.file = std::move(*file);
    rec.path = path;
    return true;
  });

  if (rec.refused) {
    rec.Discard();
    WriteError(c.res, rec.refused);
    return;
  }
  if (!ok) {
    rec.Discard();
    WriteError(c.res, UploadErr(rec.too_large));
    return;
  }
  *c.body_consumed = true;
  if (!rec.got_file) {
    WriteError(c.res, InvalidParams("file", "bắt buộc"));
    return;
  }
  if (rec.file.Close() || rec.written == 0) {
    rec.Discard();
    WriteError(c.res, UploadErr(false));
    return;
  }
  Json out = Json::object();
  out["path"] = rec.path;
  out["name"] = name;
  out["bytes"] = rec.written;
  WriteJSON(c.res, 200, out);
}

Result<std::string> Api::SaveUpload(Call& c) {
  const uint64_t cap = static_cast<uint64_t>(opts_.PackageUploadLimit);
  if (!IsMultipart(c.req) || c.reader == nullptr) return InvalidMultipart();
  if (DeclaredLength(c.req) > cap) return PackageTooLarge();

  Receive rec;
  bool ok = ReceiveParts(c, cap, rec, [&](const std::string&) {
    auto file = platform::CreateTempFile(TempDir(opts_), "kavo-install-", ".zip");
    if (!file.ok()) {
      rec.refused = file.err();
      return false;
    }
    rec.path = file->Path();
    rec.file = std::move(*file);
    return true;
  });

  if (rec.refused) {
    rec.Discard();
    return rec.refused;
  }
  if (!ok) {
    bool copying = rec.file.Valid();
    rec.Discard();
    if (rec.too_large) return PackageTooLarge();
    if (copying) {
      return contract::NewError(contract::kCodeInvalidRequest, "upload_failed", "Tải file lên thất bại", true);
    }
    return InvalidMultipart();
  }
  *c.body_consumed = true;
  if (!rec.got_file) return InvalidParams("file", "Thiếu file .zip");
  if (rec.file.Close()) {
    rec.Discard();
    return contract::NewError(contract::kCodeInvalidRequest, "upload_failed", "Tải file lên thất bại", true);
  }
  return rec.path;
}

}  // namespace kavo::httpapi::internal
