// What every command shares: the service, tables, JSON results, result
// files and error messages.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>

#include "core/base/text.h"
#include "core/contract/errors.h"
#include "core/facade/cli/remote.h"
#include "core/facade/cli/runargs.h"
#include "core/facade/cli/runner.h"
#include "core/platform/fs.h"

namespace kavo::cli {

namespace {

// Objects the command line builds as maps are written with sorted keys, at
// every depth (records keep their field order: they are not passed here).
Json SortKeys(const Json& v) {
  // Array items keep their order; only objects inside them are sorted. {"b":1,"a":{"d":1,"c":2}}
  // becomes {"a":{"c":2,"d":1},"b":1}.
  if (v.is_array()) {
    Json out = Json::array();
    for (const Json& item : v) out.push_back(SortKeys(item));
    return out;
  }
  if (!v.is_object()) return v;
  // Holds pointers into v to avoid copying subtrees; v must stay unchanged until the loop below
  // ends.
  std::map<std::string, const Json*> sorted;
  for (auto it = v.begin(); it != v.end(); ++it) sorted.emplace(it.key(), &it.value());
  Json out = Json::object();
  for (const auto& [key, value] : sorted) out[key] = SortKeys(*value);
  return out;
}


// Must be called right after the failing step, before another call can change errno.
Err ErrnoError(const std::string& step) { return Err::FromErrno(step, errno); }

}  // namespace

// Lays out tab-separated rows in two passes, first measuring and then padding. Rows may have
// different numbers of cells. A tab inside a value would start a new column.
std::string FormatTable(const std::vector<std::string>& rows) {
  std::vector<std::vector<std::string>> cells;
  std::vector<size_t> widths;
  for (const std::string& row : rows) {
    cells.push_back(Split(row, "\t"));
    const auto& r = cells.back();
    // The last cell of a row is neither measured nor padded, so a long title adds no trailing
    // spaces.
    for (size_t i = 0; i + 1 < r.size(); ++i) {
      if (widths.size() <= i) widths.resize(i + 1, 0);
      // Counts characters, not bytes; otherwise accented Vietnamese text would push the columns
      // out of line.
      widths[i] = std::max(widths[i], Utf8Count(r[i]));
    }
  }
  std::string out;
  for (const auto& r : cells) {
    for (size_t i = 0; i < r.size(); ++i) {
      out += r[i];
      // Cannot go below 2, because the first pass measured this same cell. In a column of width 5,
      // "ID" gets 5 + 2 - 2 = 5 spaces.
      if (i + 1 < r.size()) out.append(widths[i] + 2 - Utf8Count(r[i]), ' ');
    }
    out += '\n';
  }
  return out;
}

// Meta is written twice: whole under "meta", and with its members lifted to the top level. A job
// without a result still gets empty "files" and "meta".
Json ResultJSON(const contract::Job& job) {
  Json files = Json::array();
  Json meta = Json::object();
  if (job.Result) {
    for (const auto& f : job.Result->Files) files.push_back(f.ToJson());
    if (job.Result->Meta.is_object()) meta = SortKeys(job.Result->Meta);
  }
  std::map<std::string, Json> members = {{"jobId", job.ID}, {"files", files}, {"meta", meta}};
  // emplace keeps keys that already exist, so a meta member called "files" or "jobId" cannot
  // replace the real one. Meta {"files":1,"width":640} adds only "width" at the top.
  for (auto it = meta.begin(); it != meta.end(); ++it) members.emplace(it.key(), it.value());
  Json out = Json::object();
  for (auto& [key, value] : members) out[key] = std::move(value);
  return out;
}

// Writes to a ".part" file and renames it at the end, so the destination name never shows a
// half-written copy. The destination must be absolute, as the comparison below normalises only the
// source.
Err CopyFile(const std::string& source, const std::string& destination) {
  if (AbsolutePath(source) == destination) return Err();
  std::ifstream in(source, std::ios::binary);
  if (!in) return ErrnoError("open " + source);
  const std::string part = destination + ".part";
  Err failed;
  {
    std::ofstream OutFile(part, std::ios::binary | std::ios::trunc);
    if (!OutFile) return ErrnoError("create " + part);
    char buf[64 * 1024];
    // The last short read ends the loop, but its bytes are still written because gcount() is
    // checked after the read.
    while (in) {
      in.read(buf, sizeof buf);
      if (in.bad()) {
        failed = ErrnoError("read " + source);
        break;
      }
      if (in.gcount() > 0 && !OutFile.write(buf, in.gcount())) {
        failed = ErrnoError("write " + part);
        break;
      }
    }
    if (!failed) {
      // Closing flushes the last buffered bytes, so a full disk may show up only here.
      OutFile.close();
      if (!OutFile) failed = ErrnoError("close " + part);
    }
  }
  // The output stream is closed by now, which Windows needs for the rename and the removal.
  if (!failed) {
    std::error_code ec;
    std::filesystem::rename(part, destination, ec);
    if (!ec) return Err();
    failed = Errorf("rename %s: %s", part.c_str(), ec.message().c_str());
  }
  // Uses its own error code so that the first failure is the one returned.
  std::error_code ignored;
  std::filesystem::remove(part, ignored);
  return failed;
}

Result<std::vector<contract::FileOut>> CopyFiles(const contract::Job& job, const std::string& dir) {
  std::vector<contract::FileOut> copied;
  // Returns before the folder is created, so a job without a result leaves no trace on disk.
  if (!job.Result) return copied;
  if (Err e = MkdirAll(dir, 0755)) return e;
  const std::string abs_dir = AbsolutePath(dir);
  for (const auto& f : job.Result->Files) {
    contract::FileOut rec = f;
    rec.Path = JoinPath(abs_dir, BaseName(f.Path));
    // Stops at the first failure; files copied earlier stay in the folder.
    if (Err e = CopyFile(f.Path, rec.Path)) return e;
    copied.push_back(std::move(rec));
  }
  return copied;
}

// ---- the runner's shared operations ----------------------------------------------------

Runner::~Runner() {
  if (cleanup_) cleanup_();
}

Result<std::shared_ptr<contract::Service>> Runner::OpenService() {
  // The first successful connection serves the whole command, so help and shortcut lookups share
  // it. A failure is not remembered, and the next call connects again.
  if (svc_) return svc_;
  Result<contract::Connection> conn = Connector(env_)(ctx_);
  if (!conn.ok()) return conn.err();
  if (!conn->service) {
    // This connection is not stored, so the destructor would not release it; it must be done here.
    if (conn->cleanup) conn->cleanup();
    return contract::NewError(contract::kCodeUnavailable, "no service", "Không kết nối được Kavo Media Core");
  }
  svc_ = conn->service;
  cleanup_ = conn->cleanup;
  return svc_;
}

void Runner::Message(const std::string& text) {
  // Keeps each message whole if progress and the command itself report at the same time.
  MutexLock l(&err_mu_);
  *env_.Stderr << text << std::flush;
}

int Runner::WriteJSON(const Json& value) {
  Out() << DumpHTMLSafe(value) << "\n";
  Out().flush();
  return 0;
}

// Prefers the message meant for users over the technical one, then lists the rejected fields and
// adds a hint on what to run next.
void Runner::PrintError(const Err& err, const contract::CapabilityInfo* cap) {
  auto e = contract::AsError(err);
  if (!e) return;
  std::string user = e->Data ? e->Data->UserMessage : "";
  std::string text = "Lỗi: " + (user.empty() ? e->Message : user) + "\n";
  if (e->Data) {
    for (const auto& f : e->Data->Fields) {
      text += "  - " + (f.Field.empty() ? std::string("(input)") : f.Field) + ": " + f.Message + "\n";
    }
  }
  if (e->Code == contract::kCodeUnavailable || e->Code == contract::kCodePluginCrashed) {
    text += "Kiểm tra plugin: kavo-media plugins list  ·  kavo-media doctor\n";
  } else if (e->Code == contract::kCodeLoginRequired) {
    std::string plugin = "<pluginId>";
    // The target goes before the plugin that owns the capability. Fail passes no capability, so
    // its hint shows the placeholder.
    if (cap && !cap->Target.empty()) {
      plugin = cap->Target;
    } else if (cap && !cap->Plugin.empty()) {
      plugin = cap->Plugin;
    }
    text += "Cần đăng nhập. Chạy: kavo-media login " + plugin + "\n";
  }
  Message(text);
}

// The order matters: a cancelled command exits with 130 whatever the error, a usage error with 2,
// and only the rest take their code from the contract.
int Runner::Fail(const Err& err) {
  if (ctx_.IsDone()) {
    Message("Đã huỷ.\n");
    return 130;
  }
  if (auto usage = err.As<UsageError>()) {
    Message("Lỗi: " + usage->Text() + "\n");
    return 2;
  }
  PrintError(err, nullptr);
  return contract::ExitCode(err);
}

}  // namespace kavo::cli
