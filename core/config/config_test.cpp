#include "core/config/config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "core/base/text.h"
#include "core/platform/fs.h"

namespace kavo::config {
namespace {

TEST(NormalizeBrainURL, Table) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: expect an error
    const char* err;
  };
  const Case cases[] = {
      {"", "", nullptr},
      {"  / ", "", nullptr},
      {"http://localhost:8080/", "http://localhost:8080", nullptr},
      {"http://127.0.0.1/api/v1/", "http://127.0.0.1/api/v1", nullptr},
      {"http://[::1]:9000", "http://[::1]:9000", nullptr},
      {"HTTPS://Brain.Example.com/x//", "https://Brain.Example.com/x", nullptr},
      {"https://example.com/a b", "https://example.com/a%20b", nullptr},
      {"http://example.com", nullptr, "config: Brain URL \"http://example.com\" must use https:// (http:// only for localhost)"},
      {"ftp://localhost", nullptr, "config: Brain URL \"ftp://localhost\" must use https:// (http:// only for localhost)"},
      {"https://example.com?", nullptr, "config: Brain URL \"https://example.com?\" must not contain credentials, query or fragment"},
      {"https://u:p@example.com", nullptr, "config: Brain URL \"https://u:p@example.com\" must not contain credentials, query or fragment"},
      {"https://example.com/#frag", nullptr, "config: Brain URL \"https://example.com/#frag\" must not contain credentials, query or fragment"},
      {"example.com", nullptr, "config: invalid Brain URL \"example.com\""},
      {"https://", nullptr, "config: invalid Brain URL \"https://\""},
      {"https://exa mple.com", nullptr, "config: invalid Brain URL \"https://exa mple.com\""},
      {"https://example.com:80x", nullptr, "config: invalid Brain URL \"https://example.com:80x\""},
      {"https://example.com/%zz", nullptr, "config: invalid Brain URL \"https://example.com/%zz\""},
  };
  for (const auto& c : cases) {
    auto got = NormalizeBrainURL(c.in);
    if (c.want != nullptr) {
      ASSERT_TRUE(got.ok()) << c.in << ": " << got.err().Text();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got.ok()) << c.in << " gave " << *got;
      EXPECT_EQ(got.err().Text(), c.err) << c.in;
    }
  }
  EXPECT_TRUE(NormalizeBrainURL(kDefaultBrainURL).ok());
}

// Sets environment variables for one test and restores them afterwards.
class EnvFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kavo-config-XXXXXX";
    dir_ = mkdtemp(tmpl);
    for (const char* n : kVars) {
      const char* v = getenv(n);
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(n);
    }
    setenv("HOME", dir_.c_str(), 1);
  }
  void TearDown() override {
    for (auto& [n, v] : saved_) {
      if (v) {
        setenv(n, v->c_str(), 1);
      } else {
        unsetenv(n);
      }
    }
    RemoveAll(dir_).IgnoreError();
  }
  static constexpr const char* kVars[] = {"HOME",
                                          "KAVO_MEDIA_HOME",
                                          "KAVO_MEDIA_OUTPUTS",
                                          "KAVO_MEDIA_PLUGINS_DIR",
                                          "KAVO_MEDIA_BRAIN_URL",
                                          "KAVO_MEDIA_CLIENT_ID",
                                          "KAVO_MEDIA_APP_SECRET"};
  std::string dir_;
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST_F(EnvFixture, DefaultsLieUnderTheUserHome) {
  auto p = ResolvePaths("");
  ASSERT_TRUE(p.ok()) << p.err().Text();
  EXPECT_EQ(p->Home, dir_ + "/.kavo-media");
  EXPECT_EQ(p->PluginsDir, dir_ + "/.kavo-media/plugins");
  EXPECT_EQ(p->OutputsRoot, dir_ + "/KavoMedia/outputs");
  EXPECT_EQ(p->JobsFile, dir_ + "/.kavo-media/jobs.json");
  EXPECT_EQ(p->TokenFile, dir_ + "/.kavo-media/local.token");
  EXPECT_FALSE(p->DevPlugins);
}

TEST_F(EnvFixture, TildeAndRelativeHomes) {
  for (const char* v : {"~/kh", "~\\kh"}) {
    setenv("KAVO_MEDIA_HOME", v, 1);
    auto p = ResolvePaths("");
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->Home, dir_ + "/kh") << v;
    EXPECT_EQ(p->StateFile, dir_ + "/kh/plugins_state.json");
  }
  setenv("KAVO_MEDIA_HOME", " rel/home ", 1);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  auto p = ResolvePaths("");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->Home, std::string(cwd) + "/rel/home");
}

TEST_F(EnvFixture, PluginsDirOverrideWinsAndTurnsOnDevMode) {
  setenv("KAVO_MEDIA_PLUGINS_DIR", "   ", 1);
  auto p = ResolvePaths("");
  ASSERT_TRUE(p.ok());
  EXPECT_FALSE(p->DevPlugins);

  setenv("KAVO_MEDIA_PLUGINS_DIR", "/env/plugins", 1);
  p = ResolvePaths("/flag/plugins");
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE(p->DevPlugins);
  EXPECT_EQ(p->PluginsDir, "/flag/plugins");

  p = ResolvePaths("");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->PluginsDir, "/env/plugins");
  EXPECT_TRUE(p->DevPlugins);
}

TEST_F(EnvFixture, SettingsFileAndEnvironment) {
  setenv("KAVO_MEDIA_HOME", (dir_ + "/h").c_str(), 1);
  ASSERT_FALSE(MkdirAll(dir_ + "/h", 0700));
  const std::string settings = dir_ + "/h/settings.json";

  // Absent, empty and blank files leave the defaults.
  for (const char* content : {(const char*)nullptr, "", "  \n\t"}) {
    if (content) {
      ASSERT_FALSE(WriteFileAtomic(settings, content, 0644));
    }
    auto c = Load("");
    ASSERT_TRUE(c.ok()) << c.err().Text();
    EXPECT_EQ(c->settings.Brain.BaseURL, kDefaultBrainURL);
    EXPECT_EQ(c->settings.Brain.ClientID, "kavo-lumo-studio/1.0");
    EXPECT_EQ(c->settings.Brain.AppSecret, "");
  }

  ASSERT_FALSE(WriteFileAtomic(
      settings, R"({"BRAIN":{"baseurl":" https://file.example/ ","clientId":"cid","appSecret":" s3 ","x":1},"y":2})",
      0644));
  auto c = Load("");
  ASSERT_TRUE(c.ok()) << c.err().Text();
  EXPECT_EQ(c->settings.Brain.BaseURL, "https://file.example");
  EXPECT_EQ(c->settings.Brain.ClientID, "cid");
  EXPECT_EQ(c->settings.Brain.AppSecret, "s3");

  setenv("KAVO_MEDIA_BRAIN_URL", "  ", 1);  // white space never wins
  setenv("KAVO_MEDIA_CLIENT_ID", " env-id ", 1);
  c = Load("");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->settings.Brain.BaseURL, "https://file.example");
  EXPECT_EQ(c->settings.Brain.ClientID, "env-id");

  setenv("KAVO_MEDIA_BRAIN_URL", "http://example.com", 1);
  c = Load("");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.err().Text(),
            "config: Brain URL \"http://example.com\" must use https:// (http:// only for localhost)");
  unsetenv("KAVO_MEDIA_BRAIN_URL");

  ASSERT_FALSE(WriteFileAtomic(settings, "{not json", 0644));
  c = Load("");
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(HasPrefix(c.err().Text(), "config: parse " + settings + ": ")) << c.err().Text();

  ASSERT_FALSE(WriteFileAtomic(settings, R"({"brain":{"baseUrl":5}})", 0644));
  c = Load("");
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(HasPrefix(c.err().Text(), "config: parse " + settings + ": ")) << c.err().Text();
}

TEST_F(EnvFixture, EnsureDirsPermissions) {
  setenv("KAVO_MEDIA_HOME", (dir_ + "/home").c_str(), 1);
  setenv("KAVO_MEDIA_OUTPUTS", (dir_ + "/out").c_str(), 1);
  auto p = ResolvePaths("");
  ASSERT_TRUE(p.ok());
  ASSERT_FALSE(EnsureDirs(*p));
  struct stat st;
  for (const std::string& d : {p->Home, p->PluginsDir, p->PluginsData, p->LogsDir, p->SkillsDir, p->BrainCacheDir}) {
    ASSERT_EQ(stat(d.c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
  ASSERT_EQ(stat(p->OutputsRoot.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_FALSE(EnsureDirs(*p));  // existing folders are fine

  ASSERT_FALSE(WriteFileAtomic(dir_ + "/file", "x", 0644));
  Paths bad = *p;
  bad.LogsDir = dir_ + "/file/logs";
  Err e = EnsureDirs(bad);
  ASSERT_TRUE(e);
  EXPECT_TRUE(HasPrefix(e.Text(), "config: mkdir " + bad.LogsDir + ": ")) << e.Text();
}

TEST_F(EnvFixture, TokenIsKeptRepairedOrCreated) {
  Paths p;
  EXPECT_EQ(LoadOrCreateToken(p).err().Text(), "config: empty TokenFile");
  p.TokenFile = dir_ + "/tok/local.token";

  auto t = LoadOrCreateToken(p);
  ASSERT_TRUE(t.ok()) << t.err().Text();
  EXPECT_EQ(t->size(), 64u);
  EXPECT_EQ(*t, ToLowerAscii(*t));
  EXPECT_TRUE(HexDecode(*t).has_value());
  struct stat st;
  ASSERT_EQ(stat(p.TokenFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*ReadFile(p.TokenFile), *t);
  EXPECT_EQ(*LoadOrCreateToken(p), *t);  // stable across calls

  const std::string upper(64, 'A');
  ASSERT_FALSE(WriteFileAtomic(p.TokenFile, upper + "\n", 0644));
  EXPECT_EQ(*LoadOrCreateToken(p), upper);
  EXPECT_EQ(*ReadFile(p.TokenFile), upper + "\n");  // left unchanged

  for (const std::string& damaged : {std::string(63, 'a'), std::string(63, 'a') + "g"}) {
    ASSERT_FALSE(WriteFileAtomic(p.TokenFile, damaged, 0600));
    auto fresh = LoadOrCreateToken(p);
    ASSERT_TRUE(fresh.ok());
    EXPECT_NE(*fresh, damaged);
    EXPECT_EQ(fresh->size(), 64u);
    EXPECT_EQ(*ReadFile(p.TokenFile), *fresh);
  }
}

// A second program starting on the same home must not delete the running
// core's in-flight temporaries; only those of a writer that died go: one
// whose process is gone, or, when the name does not tell, a stale one.
TEST_F(EnvFixture, EnsureDirsRemovesOnlyTemporariesOfDeadWriters) {
  setenv("KAVO_MEDIA_HOME", (dir_ + "/home").c_str(), 1);
  auto p = ResolvePaths("");
  ASSERT_TRUE(p.ok());
  ASSERT_FALSE(EnsureDirs(*p));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  // A writer killed but not reaped yet by its parent is a zombie: gone too.
  const pid_t zombie = ::fork();
  ASSERT_GE(zombie, 0);
  if (zombie == 0) ::_exit(0);
  siginfo_t info;
  ASSERT_EQ(::waitid(P_PID, zombie, &info, WEXITED | WNOWAIT), 0);
  const std::string dead = std::to_string(child), live = std::to_string(::getppid());
  struct Case {
    std::string path;
    int age_sec;
    bool removed;
  } cases[] = {
      {p->Home + "/.jobs.json.tmp-live", 0, false},
      {p->Home + "/.jobs.json.tmp-" + live + "-00ff", 0, false},
      {p->Home + "/.jobs.json.tmp-" + live + "-00fe", 3600, true},
      {p->Home + "/.jobs.json.tmp-" + dead + "-00ff", 0, true},
      {p->Home + "/.plugins_state.json.tmp-" + dead + "-1234", 5, true},
      {p->Home + "/.plugins_state.json.tmp-" + std::to_string(zombie) + "-1234", 0, true},
      {p->Home + "/.plugins_state.json.tmp-recent", 60, false},
      {p->Home + "/.jobs.json.tmp-dead", 3600, true},
      {p->Home + "/.local.token.tmp-dead", 24 * 3600, true},
      {p->Home + "/.other.json.tmp-old", 3600, false},  // not a file of ours
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(WriteFileAtomic(c.path, "{}", 0600));
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = ::time(nullptr) - c.age_sec;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, c.path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  ASSERT_FALSE(EnsureDirs(*p));
  ASSERT_EQ(::waitpid(zombie, nullptr, 0), zombie);
  for (const Case& c : cases) EXPECT_EQ(!PathExists(c.path), c.removed) << c.path;
}

// Settings and token files that are not regular files, or far too large,
// neither hang nor exhaust memory: a too-large token is damaged and replaced.
TEST_F(EnvFixture, SettingsAndTokenOfTheWrongKindOrSize) {
  setenv("KAVO_MEDIA_HOME", (dir_ + "/h").c_str(), 1);
  ASSERT_FALSE(MkdirAll(dir_ + "/h", 0700));
  const std::string settings = dir_ + "/h/settings.json";
  ASSERT_EQ(::mkfifo(settings.c_str(), 0600), 0);
  auto c = Load("");
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(HasPrefix(c.err().Text(), "config: read " + settings + ": ")) << c.err().Text();
  ASSERT_EQ(::unlink(settings.c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", settings.c_str()), 0);
  c = Load("");
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.err().Text().find("not a regular file"), std::string::npos) << c.err().Text();
  ASSERT_EQ(::unlink(settings.c_str()), 0);

  Paths p;
  p.TokenFile = dir_ + "/h/local.token";
  // A valid token followed by megabytes of padding counts as damaged.
  ASSERT_FALSE(WriteFileAtomic(p.TokenFile, std::string(64, 'a') + std::string(4 << 20, ' '), 0600));
  auto t = LoadOrCreateToken(p);
  ASSERT_TRUE(t.ok()) << t.err().Text();
  EXPECT_NE(*t, std::string(64, 'a'));
  EXPECT_EQ(*ReadFile(p.TokenFile), *t);

  ASSERT_EQ(::unlink(p.TokenFile.c_str()), 0);
  ASSERT_EQ(::mkfifo(p.TokenFile.c_str(), 0600), 0);
  t = LoadOrCreateToken(p);
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(HasPrefix(t.err().Text(), "config: read token: ")) << t.err().Text();
}

// Replacing a damaged token goes through the atomic write: a failure keeps
// the old file, leaves no temporary beside it and names its step.
TEST_F(EnvFixture, FailedTokenWriteKeepsOldFileAndLeavesNoTemp) {
  Paths p;
  const std::string sub = dir_ + "/ro";
  ASSERT_FALSE(MkdirAll(sub, 0700));
  p.TokenFile = sub + "/token";
  ASSERT_FALSE(WriteFileAtomic(p.TokenFile, "old", 0600));
  ASSERT_EQ(chmod(sub.c_str(), 0500), 0);
  auto t = LoadOrCreateToken(p);
  chmod(sub.c_str(), 0700);
  if (geteuid() != 0) {  // root ignores folder permissions
    ASSERT_FALSE(t.ok());
    EXPECT_TRUE(HasPrefix(t.err().Text(), "config: create temp: ")) << t.err().Text();
    EXPECT_EQ(*ReadFile(p.TokenFile), "old");
  }
  auto names = ReadDirNames(sub);
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(names->size(), 1u);
}

}  // namespace
}  // namespace kavo::config
