// Every operating-system call of the kit, behind a small interface; the
// POSIX implementation is platform_posix.cpp (a Windows port adds
// platform_windows.cpp: a job object per child instead of a process group,
// TerminateJobObject instead of killpg, MoveFileEx instead of rename).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kavo::kit::platform {

// Standard output is kept for the protocol on a private descriptor, and
// descriptor 1 then points at standard error. Returns the private one.
int TakeProtocolOutput();
// Writes every byte (retrying short writes); false when the peer is gone.
bool WriteAll(int fd, const char* data, size_t size);
// Reads up to `size` bytes from standard input: > 0 bytes, 0 at the end, < 0 error.
long ReadInput(char* buffer, size_t size);

// A child started in a process group of its own.
struct Child {
  long pid = -1;
  int out_fd = -1;  // its standard output
  int err_fd = -1;  // its standard error
};
// Starts argv (argv[0] looked up in PATH); standard input is /dev/null. The
// child dies with the thread that started it (it must wait for the child).
bool Spawn(const std::vector<std::string>& argv, Child* child, std::string* error);
// Waits up to timeout_ms for data on the open descriptors of the child
// (-1 marks a closed one); ready[i] tells which have data or hit their end.
void WaitReadable(const int fds[2], bool ready[2], int timeout_ms);
// Reads what is there: > 0 bytes, 0 at the end, < 0 error.
long ReadSome(int fd, char* buffer, size_t size);
void CloseFd(int fd);
void KillGroup(long pid);
// Reaps the child; its exit code, or 128 + the signal that ended it.
int WaitExit(long pid);

// Files.
bool CreateExclusive(const std::string& path);
bool WriteFileReplace(const std::string& path, const std::string& bytes, bool owner_only);
bool SyncFile(const std::string& path);
bool Rename(const std::string& from, const std::string& to);
void RemoveFile(const std::string& path);
bool Exists(const std::string& path);
bool IsRegularFile(const std::string& path);
int64_t FileSize(const std::string& path);
// Reads a regular file, or its first `max_bytes`; false for anything else.
bool ReadFile(const std::string& path, std::string* out, size_t max_bytes = SIZE_MAX);
// The folder of the running executable ("" when unknown).
std::string ExecutableDir();
// The working folder ("" when unknown).
std::string WorkingDir();

}  // namespace kavo::kit::platform
