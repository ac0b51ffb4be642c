// The plugin catalogue and package downloads.
#include <cstdlib>
#include <cstring>

#include "core/base/text.h"
#include "core/brain/client.h"
#include "core/brain/client_internal.h"
#include "core/brain/sign.h"
#include "core/contract/manifest.h"
#include "core/platform/files.h"
#include "core/platform/fs.h"
#include "core/platform/tempdir.h"

namespace kavo::brain {

using internal::BrainError;

namespace {

// A download in progress: a new file that is removed on destruction unless
// released to the caller.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { Discard(); }

  // Creates "kavo-registry-<random>.zip" in the temporary folder.
  Err Create() {
    auto f = platform::CreateTempFile(platform::TempRoot(), "kavo-registry-", ".zip");
    if (!f.ok()) return f.err();
    path_ = f->Path();
    file_ = std::move(*f);
    return Err();
  }

  bool IsOpen() const { return file_.Valid(); }

  Err Write(std::string_view data) { return file_.WriteAll(data); }

  Err Close() { return file_.Close(); }

  // Hands the file over to the caller: it is no longer removed.
  std::string Release() {
    std::string p = std::move(path_);
    path_.clear();
    return p;
  }

  void Discard() {
    file_.Close().IgnoreError();
    if (!path_.empty()) platform::RemoveFile(path_).IgnoreError();
    path_.clear();
  }

 private:
  platform::File file_;
  std::string path_;
};

// One path segment with everything but unreserved characters percent-encoded,
// so that an identifier cannot reach another route.
std::string EscapeSegment(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

Err BadCatalogue(const std::string& detail) {
  return BrainError("bad_response", detail, "Danh sách plugin từ máy chủ không hợp lệ.", false);
}

}  // namespace

// A finished download: status, and for a 2xx answer the open temporary file
// with its digest.
struct Client::Download {
  int status = 0;
  TempFile file;
  std::string sha256;       // computed while writing
  std::string want_sha256;  // the "X-Bundle-Sha256" header
};

Result<std::vector<contract::RegistryPlugin>> Client::ListRegistry(const Context& ctx) {
  auto answer = Do(ctx, "GET", "/v1/plugins", Json(nullptr));
  if (!answer.ok()) return answer.err();
  const Json& j = *answer;
  std::vector<contract::RegistryPlugin> plugins;
  if (j.is_null()) return plugins;
  if (!j.is_object()) return BadCatalogue(Sprintf("catalogue: expected an object, got %s", j.type_name()));
  if (const Json* count = FindMember(j, "count"); count != nullptr && !count->is_null() &&
                                                   !count->is_number_integer()) {
    return BadCatalogue(Sprintf("catalogue: count: expected an integer, got %s", count->type_name()));
  }
  const Json* list = FindMember(j, "plugins");
  if (list == nullptr || list->is_null()) return plugins;
  if (!list->is_array()) {
    return BadCatalogue(Sprintf("catalogue: plugins: expected an array, got %s", list->type_name()));
  }
  for (size_t i = 0; i < list->size(); ++i) {
    auto p = contract::RegistryPlugin::FromJson((*list)[i]);
    if (!p.ok()) return BadCatalogue(Sprintf("catalogue: plugins[%zu]: %s", i, p.err().Text().c_str()));
    plugins.push_back(std::move(p).value());
  }
  return plugins;
}

Result<std::string> Client::DownloadBundle(const Context& ctx, const std::string& id_in) {
  std::string id = TrimSpace(id_in);
  if (id.empty()) return BrainError("bad_id", "", "Thiếu mã plugin cần tải.", false);

  std::unique_ptr<Download> dl;
  if (Err e = GetBinary(ctx, "/v1/plugins/" + EscapeSegment(id) + "/download", &dl)) return e;
  if (!dl->want_sha256.empty() && !EqualFold(dl->want_sha256, dl->sha256)) {
    // dl's destructor removes the file.
    return BrainError("checksum_mismatch", Sprintf("want=%s got=%s", dl->want_sha256.c_str(), dl->sha256.c_str()),
                      "Tệp plugin tải về không khớp chữ ký an toàn (SHA256).", false);
  }
  return dl->file.Release();
}

Err Client::GetBinary(const Context& ctx, const std::string& path, std::unique_ptr<Download>* out) {
  if (Err e = contract::ValidateBrainPath(path)) return internal::BadPathError(path, e);
  // Without a usable base URL nothing can be sent; say so rather than fail
  // on a malformed request.
  if (base_err_) return internal::BadURLError(base_err_);

  auto token = SessionToken(ctx, false);
  if (!token.ok()) return token.err();
  std::unique_ptr<Download> dl;
  if (Err e = SendBinary(ctx, path, *token, &dl)) return e;
  if (dl->status == 401) {
    token = SessionToken(ctx, true);
    if (!token.ok()) return token.err();
    if (Err e = SendBinary(ctx, path, *token, &dl)) return e;
  }
  if (dl->status < 200 || dl->status > 299) {
    return BrainError("download_failed", "", Sprintf("Máy chủ từ chối tải plugin (HTTP %d).", dl->status), false);
  }
  *out = std::move(dl);
  return Err();
}

Err Client::SendBinary(const Context& ctx, const std::string& path, const std::string& token,
                       std::unique_ptr<Download>* out) {
  auto req = SignedRequest("GET", path, token, std::nullopt, "application/octet-stream");
  if (!req.ok()) {
    return BrainError("bad_request", req.err().Text(), "Không tạo được yêu cầu tải plugin.", false);
  }

  auto dl = std::make_unique<Download>();
  Sha256 hasher;
  size_t written = 0;
  Err file_err;  // creating or writing the file failed: returned as it is
  auto OkStatus = [&] { return dl->status >= 200 && dl->status <= 299; };
  HTTPSink sink;
  sink.head = [&](const HTTPResponseHead& head) {
    dl->status = head.status;
    dl->want_sha256 = TrimSpace(HeaderValue(head.headers, "X-Bundle-Sha256"));
    if (OkStatus()) file_err = dl->file.Create();
  };
  sink.body = [&](std::string_view chunk) {
    // Refused answers carry nothing we need; a failed file ends the transfer.
    if (!OkStatus() || file_err || !dl->file.IsOpen()) return false;
    chunk = chunk.substr(0, kMaxBundleBody - written);  // beyond the cap: dropped
    if ((file_err = dl->file.Write(chunk))) return false;
    hasher.Update(chunk);
    written += chunk.size();
    return written < kMaxBundleBody;
  };
  HTTPOutcome res = hc_->Do(ctx, *req, sink);
  if (res.err) {
    if (res.body_failed) {
      return BrainError("read_failed", res.err.Text(), "Lỗi đọc dữ liệu plugin tải về.", true);
    }
    return BrainError("network", res.err.Text(), "Không kết nối được máy chủ để tải plugin.", true);
  }
  if (file_err) return file_err;
  if (OkStatus()) {
    if (Err e = dl->file.Close()) return e;
    dl->sha256 = hasher.FinishHex();
  }
  *out = std::move(dl);
  return Err();
}

}  // namespace kavo::brain
