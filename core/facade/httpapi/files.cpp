// GET /api/files: any file under the outputs root (job outputs, uploads),
// streamed from disk with a content provider. One byte range is honoured
// (206); several ranges are refused. Conditional requests use the file's
// modification time.
#include <ctime>
#include <optional>
#include <vector>

#include "core/base/text.h"
#include "core/facade/httpapi/internal.h"
#include "core/platform/fs.h"
#include "core/platform/open_beneath.h"
#include "core/platform/platform.h"

namespace kavo::httpapi::internal {

namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr char kFilesCSP[] =
    "sandbox; default-src 'none'; img-src 'self'; media-src 'self'; style-src 'unsafe-inline'";

Err FileNotFound() {
  return contract::NewError(contract::kCodeNotFound, "file_not_found", "Không tìm thấy file");
}

std::string HttpDate(time_t t) {
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Parses the three date forms HTTP allows; false when none fits.
bool ParseHttpDate(const std::string& s, time_t* out) {
  static const char* const kForms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                       "%a %b %d %H:%M:%S %Y"};
  for (const char* form : kForms) {
    struct tm tm {};
    const char* end = strptime(s.c_str(), form, &tm);
    if (end != nullptr && *end == '\0') {
      *out = timegm(&tm);
      return true;
    }
  }
  return false;
}

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
};

enum class RangeResult { kOk, kInvalid, kNoOverlap };

// "bytes=a-b, c-, -n" against a file of `size` bytes. Ranges that start past
// the end are dropped; none left is kNoOverlap.
RangeResult ParseRanges(const std::string& header, int64_t size, std::vector<ByteRange>* out) {
  const std::string prefix = "bytes=";
  if (!HasPrefix(header, prefix)) return RangeResult::kInvalid;
  bool no_overlap = false;
  auto ParseInt = [](const std::string& s, int64_t* v) {
    if (s.empty() || s.size() > 18) return false;
    int64_t n = 0;
    for (char ch : s) {
      if (ch < '0' || ch > '9') return false;
      n = n * 10 + (ch - '0');
    }
    *v = n;
    return true;
  };
  for (const std::string& part : Split(std::string_view(header).substr(prefix.size()), ",")) {
    std::string ra = TrimSpace(part);
    if (ra.empty()) continue;
    size_t dash = ra.find('-');
    if (dash == std::string::npos) return RangeResult::kInvalid;
    std::string a = TrimSpace(std::string_view(ra).substr(0, dash));
    std::string b = TrimSpace(std::string_view(ra).substr(dash + 1));
    ByteRange r;
    if (a.empty()) {
      int64_t n;
      if (!ParseInt(b, &n)) return RangeResult::kInvalid;
      if (n > size) n = size;
      if (n == 0) {
        // "-0", or any suffix of an empty file, selects no byte at all; as
        // a part it would read "bytes <size>-<size-1>".
        no_overlap = true;
        continue;
      }
      r.start = size - n;
      r.length = size - r.start;
    } else {
      int64_t start;
      if (!ParseInt(a, &start)) return RangeResult::kInvalid;
      if (start >= size) {
        no_overlap = true;
        continue;
      }
      int64_t end = size - 1;
      if (!b.empty()) {
        if (!ParseInt(b, &end) || start > end) return RangeResult::kInvalid;
        if (end >= size) end = size - 1;
      }
      r.start = start;
      r.length = end - start + 1;
    }
    out->push_back(r);
  }
  if (out->empty() && no_overlap) return RangeResult::kNoOverlap;
  return RangeResult::kOk;
}

// Open file and read buffer, shared by the content provider and its releaser.
struct OpenFile {
  std::unique_ptr<platform::ReadOnlyFile> file;
  std::vector<char> buf;
};

// The file `path` names under `root`, opened; null when there is none.
std::shared_ptr<OpenFile> OpenOutputFile(const std::string& root, const std::string& path, std::string* real_out) {
  std::string real_root;
  std::string real = LocateOutputFile(root, path, &real_root);
  if (real.empty()) return nullptr;
  // The located path held no link when it was resolved, but any folder in
  // it may have been swapped for one since: open it below the root without
  // following links, so that only what was checked can be served.
  const std::string relative = real.substr(real_root == "/" ? 1 : real_root.size() + 1);
  auto opened = platform::ReadOnlyFile::OpenBeneath(real_root, relative);
  if (!opened.ok()) return nullptr;
  auto file = std::make_shared<OpenFile>();
  file->file = std::move(opened).value();
  *real_out = std::move(real);
  return file;
}

// The media type by the file name's extension; octet-stream when unknown.
std::string ContentTypeOf(const std::string& real) {
  std::string base = real.substr(real.rfind('/') + 1);
  size_t dot = base.rfind('.');
  std::string type = dot == std::string::npos ? "" : platform::MimeTypeByExtension(ToLowerAscii(base.substr(dot)));
  return type.empty() ? "application/octet-stream" : type;
}

void SetFileHeaders(httplib::Response& res, time_t mtime) {
  SetHeader(res, "Content-Security-Policy", kFilesCSP);
  SetHeader(res, "Cache-Control", "no-cache");
  SetHeader(res, "Accept-Ranges", "bytes");
  if (mtime > 0) SetHeader(res, "Last-Modified", HttpDate(mtime));
}

// Conditional requests, by modification time (no entity tags). True when
// answered (412 or 304).
bool AnswerConditional(Call& c, time_t mtime, bool get_or_head) {
  time_t when;
  std::string ius = c.req.get_header_value("If-Unmodified-Since");
  if (!ius.empty() && mtime > 0 && ParseHttpDate(ius, &when) && mtime > when) {
    c.res.status = 412;
    return true;
  }
  std::string inm = c.req.get_header_value("If-None-Match");
  bool not_modified = false;
  if (!inm.empty()) {
    not_modified = TrimSpace(inm) == "*";
  } else {
    std::string ims = c.req.get_header_value("If-Modified-Since");
    not_modified = !ims.empty() && mtime > 0 && ParseHttpDate(ims, &when) && mtime <= when;
  }
  if (not_modified && get_or_head) {
    c.res.status = 304;
    return true;
  }
  return false;
}

// The part of the file to send: a single range, unless If-Range names
// another version, with its status and Content-Range. nullopt when answered
// (416).
std::optional<ByteRange> SelectSpan(Call& c, time_t mtime, int64_t size, bool get_or_head) {
  ByteRange span{0, size};
  c.res.status = 200;
  std::string range = c.req.get_header_value("Range");
  std::string if_range = c.req.get_header_value("If-Range");
  bool honour_range = !range.empty() && get_or_head;
  time_t when;
  if (honour_range && !if_range.empty()) {
    honour_range = mtime > 0 && ParseHttpDate(if_range, &when) && when == mtime;
  }
  if (!honour_range) return span;
  std::vector<ByteRange> ranges;
  RangeResult rr = ParseRanges(range, size, &ranges);
  if (rr != RangeResult::kOk || ranges.size() > 1) {
    if (rr == RangeResult::kNoOverlap || ranges.size() > 1) {
      SetHeader(c.res, "Content-Range", "bytes */" + std::to_string(size));
    }
    c.res.status = 416;
    c.res.set_content(ranges.size() > 1 ? "multiple ranges are not supported\n" : "invalid range\n",
                      "text/plain; charset=utf-8");
    return std::nullopt;
  }
  if (ranges.size() == 1) {
    span = ranges[0];
    c.res.status = 206;
    SetHeader(c.res, "Content-Range",
              Sprintf("bytes %lld-%lld/%lld", static_cast<long long>(span.start),
                      static_cast<long long>(span.start + span.length - 1), static_cast<long long>(size)));
  }
  return span;
}

// Streams the span from the open file in chunks as the client takes them.
void SendSpan(httplib::Response& res, const std::shared_ptr<OpenFile>& file, ByteRange span,
              const std::string& type) {
  if (span.length == 0) {
    res.set_content("", type);
    return;
  }
  const int64_t first = span.start;
  res.set_content_provider(
      static_cast<size_t>(span.length), type,
      [file, first](size_t offset, size_t length, httplib::DataSink& sink) {
        if (file->buf.empty()) file->buf.resize(kChunk);
        size_t want = std::min(length, kChunk);
        auto n = file->file->ReadAt(first + static_cast<int64_t>(offset), file->buf.data(), want);
        if (!n.ok() || *n == 0) return false;  // shrank or failed: cut the response short
        return sink.write(file->buf.data(), *n);
      },
      [file](bool) {});
}

}  // namespace

std::string LocateOutputFile(const std::string& root, const std::string& path, std::string* real_root_out) {
  if (root.empty() || path.empty() || path.find('\0') != std::string::npos) return "";
  std::string cleaned = CleanPath(path);
  if (cleaned.empty() || cleaned.front() != '/') return "";
  std::string real_root = platform::RealPath(root);
  std::string real_file = platform::RealPath(cleaned);
  if (real_root.empty() || real_file.empty()) return "";
  if (real_root == "/") {
    if (real_file == "/") return "";
  } else if (!HasPrefix(real_file, real_root + "/")) {
    return "";
  }
  if (real_root_out != nullptr) *real_root_out = real_root;
  return real_file;
}

void Api::Files(Call& c) {
  std::string p = c.Query("path");
  if (p.empty()) {
    WriteError(c.res, InvalidParams("path", "bắt buộc"));
    return;
  }
  std::string real;
  std::shared_ptr<OpenFile> file = OpenOutputFile(opts_.OutputsRoot, p, &real);
  if (!file) {
    WriteError(c.res, FileNotFound());
    return;
  }
  const std::string type = ContentTypeOf(real);
  const time_t mtime = file->file->ModTime();
  const int64_t size = file->file->Size();
  SetFileHeaders(c.res, mtime);
  const bool get_or_head = c.req.method == "GET" || c.req.method == "HEAD";
  if (AnswerConditional(c, mtime, get_or_head)) return;
  std::optional<ByteRange> span = SelectSpan(c, mtime, size, get_or_head);
  if (!span) return;
  SendSpan(c.res, file, *span, type);
}

}  // namespace kavo::httpapi::internal
