// The process table, read from /proc.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/platform/fs.h"
#include "tests/harness/harness.h"

namespace kavo::e2e {

using std::chrono::milliseconds;

// ---- the process table --------------------------------------------------------------

Result<ProcInfo> ReadProc(pid_t pid) {
  auto text = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!text.ok()) return text.err();
  // "pid (comm) state ppid pgrp session ..."; comm may hold spaces and ')'.
  size_t close = text->rfind(')');
  if (close == std::string::npos) return Err::New("bad stat");
  ProcInfo p;
  p.pid = pid;
  int ppid = 0, pgid = 0, sid = 0;
  char state = '?';
  // The leading blank in the format skips the space after ')', which %c would otherwise take as
  // the state.
  if (std::sscanf(text->c_str() + close + 1, " %c %d %d %d", &state, &ppid, &pgid, &sid) != 4) {
    return Err::New("bad stat");
  }
  p.state = state;
  p.ppid = ppid;
  p.pgid = pgid;
  p.sid = sid;
  return p;
}

bool Running(pid_t pid) {
  if (pid <= 0) return false;
  auto p = ReadProc(pid);
  // A zombie keeps its /proc entry until its parent reaps it, so an existing entry alone doesn't
  // prove that the process runs.
  return p.ok() && p->state != 'Z' && p->state != 'X';
}

std::vector<pid_t> AllPids() {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    // Names that aren't numbers, such as "self" or ".", give 0 and are left out.
    int pid = std::atoi(e->d_name);
    if (pid > 0) out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

std::string ExePath(pid_t pid) {
  char buf[4096];
  // readlink adds no terminator, so one byte is kept free for it.
  ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "";
  buf[n] = '\0';
  return buf;
}

std::vector<ProcInfo> ChildrenOf(pid_t ppid) {
  std::vector<ProcInfo> out;
  for (pid_t pid : AllPids()) {
    auto p = ReadProc(pid);
    // A process may exit between the listing and this read; ReadProc then fails and the process is
    // skipped. The result is therefore no atomic snapshot.
    if (p.ok() && p->state != 'Z' && p->state != 'X' && p->ppid == ppid) out.push_back(*p);
  }
  return out;
}

std::vector<ProcInfo> MembersOfGroups(const std::set<pid_t>& pgids) {
  std::vector<ProcInfo> out;
  for (pid_t pid : AllPids()) {
    auto p = ReadProc(pid);
    if (!p.ok() || p->state == 'Z' || p->state == 'X') continue;
    if (pgids.count(p->pgid)) out.push_back(*p);
  }
  return out;
}

std::vector<pid_t> WaitGone(const std::vector<pid_t>& pids, Duration limit) {
  std::vector<pid_t> alive;
  auto deadline = Clock::now() + limit;
  for (;;) {
    // Rebuilt each round, so the result holds only what the latest check found. Even a zero limit
    // checks once.
    alive.clear();
    for (pid_t p : pids) {
      if (Running(p)) alive.push_back(p);
    }
    if (alive.empty() || Clock::now() >= deadline) return alive;
    std::this_thread::sleep_for(milliseconds(50));
  }
}

uint64_t PipeInode(pid_t pid, int fd) {
  char buf[256];
  std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return 0;
  buf[n] = '\0';
  unsigned long long ino = 0;
  // Other targets, such as "/dev/null" or "socket:[5]", don't match the pattern and give 0.
  if (std::sscanf(buf, "pipe:[%llu]", &ino) != 1) return 0;
  return ino;
}

std::vector<pid_t> PipeWriters(uint64_t inode) {
  std::vector<pid_t> out;
  const std::string want = "pipe:[" + std::to_string(inode) + "]";
  for (pid_t pid : AllPids()) {
    const std::string base = "/proc/" + std::to_string(pid);
    DIR* d = ::opendir((base + "/fd").c_str());
    // The process may have gone, or its descriptors may not be readable by this user; it is then
    // left out of the result.
    if (!d) continue;
    bool writes = false;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char buf[256];
      ssize_t n = ::readlink((base + "/fd/" + e->d_name).c_str(), buf, sizeof buf - 1);
      if (n <= 0) continue;
      buf[n] = '\0';
      if (want != buf) continue;
      // "flags:\t0100001" (octal): the access mode tells the write end.
      auto info = ReadFile(base + "/fdinfo/" + e->d_name);
      if (!info.ok()) continue;
      size_t at = info->find("flags:");
      if (at == std::string::npos) continue;
      unsigned long flags = std::strtoul(info->c_str() + at + 6, nullptr, 8);
      // The mask keeps only the access mode: octal 0100001 gives 1, which is O_WRONLY, while a
      // read end gives 0. Both ends share one inode, so the link text alone can't tell them apart.
      if ((flags & O_ACCMODE) == O_WRONLY) {
        writes = true;
        break;
      }
    }
    ::closedir(d);
    if (writes) out.push_back(pid);
  }
  return out;
}

int64_t RssKiB(pid_t pid) {
  auto text = ReadFile("/proc/" + std::to_string(pid) + "/status");
  if (!text.ok()) return 0;
  size_t at = text->find("VmRSS:");
  // atoll skips the blanks and stops before the unit, so "VmRSS:    5120 kB" gives 5120. A process
  // without this line, such as a zombie, gives 0.
  return at == std::string::npos ? 0 : std::atoll(text->c_str() + at + 6);
}

}  // namespace kavo::e2e
