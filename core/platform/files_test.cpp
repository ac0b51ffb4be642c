/*
 * Exercises the file handle and the helpers around it on real files, links and pipes, comparing
 * contents, mode bits and error texts. An Err is true when it holds a failure, so ASSERT_FALSE
 * around a write means that the write succeeded. Every test but the pipe one works in a TempDir of
 * its own. The pipe test and the size limit test change signal handling or limits for the whole
 * process, and put the old values back before they judge the results.
 */
#include "core/platform/files.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "core/platform/fs.h"
#include "core/platform/tempdir.h"

namespace kavo::platform {
namespace {

// The limit is inclusive: "hello" has 5 bytes and passes at limit 5, "hello!" has 6 and is
// refused. The kind is judged after following links, so a link to a regular file reads its target
// while one to /dev/zero is refused.
TEST(ReadRegularFile, RefusesOtherKindsAndBoundsTheRead) {
  TempDir tmp("kavo-files");
  ASSERT_FALSE(tmp.Path().empty());
  const std::string dir = tmp.Path();
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    int64_t limit;
    bool ok;
    bool too_large;
    const char* text;  // in the error, or the content read
  } cases[] = {
      {"regular", [](const std::string& p) { ASSERT_FALSE(WriteFileAtomic(p, "hello", 0644)); }, 5, true, false,
       "hello"},
      {"empty", [](const std::string& p) { ASSERT_FALSE(WriteFileAtomic(p, "", 0644)); }, 5, true, false, ""},
      {"link to a regular file",
       [&](const std::string& p) {
         ASSERT_FALSE(WriteFileAtomic(dir + "/target", "abc", 0644));
         ASSERT_EQ(::symlink((dir + "/target").c_str(), p.c_str()), 0);
       },
       5, true, false, "abc"},
      {"one byte over", [](const std::string& p) { ASSERT_FALSE(WriteFileAtomic(p, "hello!", 0644)); }, 5, false,
       true, "file too large (6 bytes > 5)"},
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, 5, false, false,
       "not a regular file"},
      {"link to /dev/zero", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); }, 5,
       false, false, "not a regular file"},
      {"folder", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }, 5, false, false,
       "not a regular file"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/f" + std::to_string(n++);
    c.make(path);
    // Starts as the opposite of the expected value, so the comparison below fails unless
    // ReadRegularFile sets the flag itself, to false as well as to true.
    bool too_large = !c.too_large;
    auto r = ReadRegularFile(path, c.limit, &too_large);
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? *r : r.err().Text());
    EXPECT_EQ(too_large, c.too_large);
    if (c.ok) {
      EXPECT_EQ(*r, c.text);
    } else {
      EXPECT_NE(r.err().Text().find(c.text), std::string::npos) << r.err().Text();
    }
  }
  auto missing = ReadRegularFile(dir + "/missing", 5);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.err().Is(ErrKind::kNotExist));
}

// Mode bits of a path as the disk has them.
FileMode ModeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::atomic<int> interruptions{0};
void CountInterruption(int) { interruptions.fetch_add(1); }

// A pipe is the file whose writes and reads come back short: it holds 64 KiB
// and the reader takes what is there. Signals without SA_RESTART make the
// blocked calls return EINTR. Both loops must still move every byte in order.
TEST(File, WholeReadsAndWritesSurviveShortCountsAndSignals) {
  struct sigaction sa {}, old {};
  sa.sa_handler = CountInterruption;  // no SA_RESTART: calls come back with EINTR
  sigemptyset(&sa.sa_mask);
  // Must be in place before the first signal is sent: the default action of SIGUSR1 ends the
  // process.
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  File reader = File::FromDescriptor(fds[0], "pipe-r");
  File writer = File::FromDescriptor(fds[1], "pipe-w");

  std::string data(4 << 20, '\0');
  // The pattern repeats every 251 bytes (0, 131, 11, ...), which divides no power of two, so a
  // lost or doubled block of 4096 bytes shifts what follows and the comparison fails.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);
  std::atomic<bool> done{false};
  Err write_err;
  std::thread write_thread([&] {
    write_err = writer.WriteAll(data);
    // ReadAll ends at end of file, which a pipe reports once its write end is closed; without this
    // the reader would wait forever.
    writer.Close().IgnoreError();
  });
  const pthread_t read_thread = ::pthread_self();
  const pthread_t writing = write_thread.native_handle();
  std::thread pester([&] {
    while (!done.load()) {
      ::pthread_kill(writing, SIGUSR1);
      ::pthread_kill(read_thread, SIGUSR1);
      std::this_thread::yield();
    }
  });
  auto got = reader.ReadAll();
  done = true;
  pester.join();  // before the writer is joined: its handle stays valid to signal
  write_thread.join();
  ::sigaction(SIGUSR1, &old, nullptr);

  // The checks wait until both threads are joined: a failed ASSERT returns from the test, and
  // destroying a std::thread that is still joinable ends the program. The join also makes
  // write_err readable here without a lock.
  ASSERT_TRUE(got.ok()) << got.err().Text();
  EXPECT_FALSE(write_err) << write_err.Text();
  EXPECT_TRUE(*got == data) << "read " << got->size() << " of " << data.size() << " bytes";
  EXPECT_GT(interruptions.load(), 0);
}

TEST(File, ReadAtReadsWhereAskedWithoutMovingThePosition) {
  TempDir tmp("kavo-files");
  const std::string path = tmp.Path() + "/f";
  ASSERT_FALSE(WriteFileAtomic(path, "0123456789", 0644));
  auto f = File::Open(path, OpenFor::kRead);
  ASSERT_TRUE(f.ok()) << f.err().Text();
  // A read that crosses the end is cut short: 10 bytes asked at offset 6 give the 4 that are left.
  // At the end (10) or past it (100) the result is a success with 0 bytes, not an error.
  struct Case {
    int64_t offset;
    size_t n;
    std::string want;
  } cases[] = {{0, 4, "0123"}, {6, 10, "6789"}, {9, 1, "9"}, {10, 4, ""}, {100, 4, ""}, {3, 0, ""}};
  for (const Case& c : cases) {
    char buf[16] = {};
    auto n = f->ReadAt(c.offset, buf, c.n);
    ASSERT_TRUE(n.ok()) << n.err().Text();
    EXPECT_EQ(std::string(buf, *n), c.want) << "offset " << c.offset;
  }
  // The plain reads still start at the beginning.
  EXPECT_EQ(f->ReadAll().value_or("?"), "0123456789");
  char buf[4];
  auto bad = File().ReadAt(0, buf, sizeof buf);
  EXPECT_FALSE(bad.ok());
}

TEST(File, OpenModesAndTheirErrors) {
  TempDir tmp("kavo-files");
  const std::string path = tmp.Path() + "/f";
  auto missing = File::Open(path, OpenFor::kRead);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.err().Is(ErrKind::kNotExist));
  EXPECT_EQ(missing.err().Text().rfind("open " + path + ": ", 0), 0u) << missing.err().Text();

  ASSERT_FALSE(File::Open(path, OpenFor::kCreateNew, 0600)->WriteAll("first"));
  auto again = File::Open(path, OpenFor::kCreateNew);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.err().Is(ErrKind::kExist));

  ASSERT_FALSE(File::Open(path, OpenFor::kAppend)->WriteAll("+more"));
  EXPECT_EQ(ReadFile(path).value_or(""), "first+more");
  // No mode is passed because the file exists and keeps the 0600 it was created with, as checked
  // below. The size falls from 10 bytes to 3, which shows the truncation.
  ASSERT_FALSE(File::Open(path, OpenFor::kCreateOrTruncate)->WriteAll("new"));
  EXPECT_EQ(ReadFile(path).value_or(""), "new");
  auto info = File::Open(path, OpenFor::kRead)->Info();
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->size, 3);
  EXPECT_TRUE(info->IsRegular());
  EXPECT_EQ(info->mode, 0600u);
}

TEST(CreateTempFile, LandsInTheFolderWithTheModeAsked) {
  TempDir tmp("kavo-files");
  for (FileMode mode : {0600u, 0640u, 0755u}) {
    auto f = CreateTempFile(tmp.Path(), "kavo-up-", ".zip", mode);
    ASSERT_TRUE(f.ok()) << f.err().Text();
    const std::string name = f->Path().substr(tmp.Path().size() + 1);
    EXPECT_EQ(f->Path().substr(0, tmp.Path().size() + 1), tmp.Path() + "/");
    EXPECT_EQ(name.rfind("kavo-up-", 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - 4), ".zip") << name;
    // The prefix has 8 characters, the generated part 16 and ".zip" 4, so a name is 28 long.
    EXPECT_EQ(name.size(), std::string("kavo-up-").size() + 16 + 4) << name;
    EXPECT_EQ(ModeOf(f->Path()), mode);
    EXPECT_FALSE(f->WriteAll("x"));
  }
  auto names = ReadDirNames(tmp.Path());
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(names->size(), 3u) << "three distinct names";

  auto nowhere = CreateTempFile(tmp.Path() + "/missing", "p-");
  ASSERT_FALSE(nowhere.ok());
  EXPECT_EQ(nowhere.err().Text().rfind("create temp file in " + tmp.Path() + "/missing: ", 0), 0u)
      << nowhere.err().Text();

  auto dir = CreateTempDir(tmp.Path(), "stage-", 0755);
  ASSERT_TRUE(dir.ok()) << dir.err().Text();
  EXPECT_TRUE(IsDir(*dir));
  EXPECT_EQ(ModeOf(*dir), 0755u);
}

TEST(CopyFile, CopiesEveryByteAndSetsTheModeExactly) {
  TempDir tmp("kavo-files");
  std::string data(200000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 253);
  const std::string src = tmp.Path() + "/src";
  ASSERT_FALSE(WriteFileAtomic(src, data, 0600));
  const std::string dst = tmp.Path() + "/dst";
  ASSERT_FALSE(WriteFileAtomic(dst, "a longer old content that must go away entirely", 0644));
  // The target already exists with 0644, and a mode given to open applies only to a file it
  // creates, so reaching 0751 takes more than passing the mode there.
  ASSERT_FALSE(CopyFile(src, dst, 0751));
  EXPECT_TRUE(ReadFile(dst).value_or("") == data);
  EXPECT_EQ(ModeOf(dst), 0751u);

  Err missing = CopyFile(tmp.Path() + "/none", dst, 0644);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.Text().rfind("open " + tmp.Path() + "/none: ", 0), 0u) << missing.Text();
}

// A write that fails part-way (here the file size limit: the first bytes go
// out, the rest is refused) must leave the file being replaced as it was and
// no temporary behind. The limit works for every user, root included, where
// a read-only folder would not.
TEST(WriteFileAtomic, FailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
  TempDir tmp("kavo-files");
  const std::string path = tmp.Path() + "/settings.json";
  ASSERT_FALSE(WriteFileAtomic(path, "old", 0644));

  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ ends the process. Once it is ignored, a write past the limit fails with
  // EFBIG instead, so this has to come before the limit is lowered.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit drops; the hard limit stays, so the process may raise it again without
  // privileges.
  small.rlim_cur = 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Err e = WriteFileAtomic(path, std::string(100, 'n'), 0644);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);

  // The checks start once the limit is back, since it would also cut off a test report written to
  // a file.
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text().rfind("write: ", 0), 0u) << e.Text();
  EXPECT_EQ(ReadFile(path).value_or(""), "old");
  EXPECT_EQ(ReadDirNames(tmp.Path()).value_or(std::vector<std::string>{}), std::vector<std::string>{"settings.json"});

  // Writing through a path whose "folder" is a file fails at mkdir.
  e = WriteFileAtomic(path + "/x", "y", 0644);
  // The parent of this path is the settings file itself, so MkdirAll finds something that is not a
  // folder and the write stops before a temporary is created.
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text().rfind("mkdir " + path + ": ", 0), 0u) << e.Text();
  EXPECT_EQ(ReadFile(path).value_or(""), "old");
}

}  // namespace
}  // namespace kavo::platform
