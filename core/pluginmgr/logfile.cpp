/*
 * Appends to a log file and tracks its size, so that a write which would pass the limit first
 * shifts the older files and opens a new one. Methods ending in Locked expect mu_ to be held.
 */
#include "core/pluginmgr/logfile.h"

#include "core/base/err.h"

namespace kavo::pluginmgr {

Result<std::unique_ptr<RotWriter>> RotWriter::Open(std::string path, int64_t maxBytes, int files) {
  std::unique_ptr<RotWriter> w(new RotWriter(std::move(path), maxBytes, files));
  MutexLock l(&w->mu_);
  if (Err e = w->OpenLocked()) return e;
  return w;
}

RotWriter::~RotWriter() { Close().IgnoreError(); }

Err RotWriter::OpenLocked() {
  auto file = platform::File::Open(path_, platform::OpenFor::kAppend, 0644);
  if (!file.ok()) return file.err();
  auto info = file->Info();
  if (!info.ok()) return info.err();
  file_ = std::move(*file);
  // An existing file is continued, so its present size counts toward the limit.
  size_ = info->size;
  return Err();
}

Err RotWriter::RotateLocked() {
  file_.Close().IgnoreError();
  auto Numbered = [&](int n) { return path_ + "." + std::to_string(n); };
  platform::RemoveFile(Numbered(files_ - 1)).IgnoreError();
  // Runs from the highest number down so that no file lands on one not yet moved. With 5 files, .4
  // is deleted, then .3 becomes .4, .2 becomes .3 and .1 becomes .2.
  for (int n = files_ - 2; n >= 1; --n) platform::Rename(Numbered(n), Numbered(n + 1)).IgnoreError();
  if (files_ >= 2) {
    platform::Rename(path_, Numbered(1)).IgnoreError();
  } else {
    platform::RemoveFile(path_).IgnoreError();
  }
  return OpenLocked();
}

size_t RotWriter::Write(std::string_view bytes) {
  MutexLock l(&mu_);
  if (!file_.Valid()) return bytes.size();
  // An empty file takes even an oversized write, since rotating it would gain no room.
  if (size_ > 0 && size_ + static_cast<int64_t>(bytes.size()) > max_bytes_) {
    if (RotateLocked()) return bytes.size();
  }
  // A failed write (a full disk) drops the bytes: the log never holds up
  // the plugin. They still count toward the rotation size.
  file_.WriteAll(bytes).IgnoreError();
  size_ += static_cast<int64_t>(bytes.size());
  return bytes.size();
}

Err RotWriter::Close() {
  MutexLock l(&mu_);
  return file_.Close();
}

}  // namespace kavo::pluginmgr
