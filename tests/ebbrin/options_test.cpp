// The command line and the default fallback download directory.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "AdapterFixture.h"
#include "Options.h"

namespace ebbrin::testing {
namespace {

// Sets TMPDIR for the life of the object, restoring it afterwards.
class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const char* value) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    if (value) setenv("TMPDIR", value, 1); else unsetenv("TMPDIR");
  }
  ~ScopedTmpdir() {
    if (old_) setenv("TMPDIR", old_->c_str(), 1); else unsetenv("TMPDIR");
  }

 private:
  std::optional<std::string> old_;
};

AdapterConfig parse(const std::vector<std::string>& args, std::string* err = nullptr) {
  std::ostringstream out;
  AdapterConfig c = parseArguments(args, out);
  if (err) *err = out.str();
  return c;
}

TEST(Options, Defaults) {
  ScopedTmpdir tmp("/var/tmp/x/");
  std::string err;
  const AdapterConfig c = parse({}, &err);
  EXPECT_EQ(err, "");
  EXPECT_FALSE(c.autoOpen);
  EXPECT_FALSE(c.verbose);
  EXPECT_EQ(c.fallbackDownloadDir, "/var/tmp/x/tessaly-canon");
  EXPECT_EQ(c.bundleWindowMs, 1200);
  EXPECT_EQ(c.transferGraceMs, 20000);
  EXPECT_EQ(c.captureTimeoutMs, 15000);
  EXPECT_EQ(c.discoverMinMs, 750);
  EXPECT_EQ(c.discoverMaxMs, 8000);
  EXPECT_EQ(c.listRescanMs, 30000);
  EXPECT_EQ(c.maxListItems, 5000);
  EXPECT_TRUE(c.saveToBoth);
}

TEST(Options, Flags) {
  const AdapterConfig c = parse({"--auto", "--verbose", "--host-only"});
  EXPECT_TRUE(c.autoOpen);
  EXPECT_TRUE(c.verbose);
  EXPECT_FALSE(c.saveToBoth);
}

TEST(Options, NumericValues) {
  struct Case {
    const char* value;
    double expected;  // 15000: rejected, default kept
  };
  const Case cases[] = {
      {"2500", 2500}, {"1.5e3", 1500}, {"0x5DC", 1500}, {"-3", -3},    {"+7", 7},
      {"abc", 15000}, {" 1500", 15000}, {"\t1", 15000}, {"1500ms", 15000}, {"", 15000},
      {"1500 ", 15000}, {"inf", 15000}, {"nan", 15000}, {"1e999", 15000}, {"--auto", 15000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::string err;
    const AdapterConfig config = parse({"--capture-timeout-ms", c.value}, &err);
    EXPECT_EQ(config.captureTimeoutMs, c.expected);
    EXPECT_EQ(err, "");  // the value is consumed even when rejected
    EXPECT_FALSE(config.autoOpen);
  }
}

TEST(Options, EachNumericOptionSetsItsField) {
  const AdapterConfig c = parse({"--bundle-window-ms", "1", "--transfer-grace-ms", "2",
                                 "--capture-timeout-ms", "900.9", "--list-rescan-ms", "4"});
  EXPECT_EQ(c.bundleWindowMs, 1);
  EXPECT_EQ(c.transferGraceMs, 2);
  EXPECT_EQ(c.captureTimeoutMs, 900.9);
  EXPECT_EQ(c.listRescanMs, 4);
}

TEST(Options, LastAcceptedValueWins) {
  EXPECT_EQ(parse({"--list-rescan-ms", "5", "--list-rescan-ms", "x"}).listRescanMs, 5);
  EXPECT_EQ(parse({"--list-rescan-ms", "5", "--list-rescan-ms", "6"}).listRescanMs, 6);
  EXPECT_EQ(parse({"--download-dir", "/a", "--download-dir", "/b"}).fallbackDownloadDir, "/b");
}

TEST(Options, Warnings) {
  ScopedTmpdir tmp("/var/tmp");
  struct Case {
    std::vector<std::string> args;
    const char* err;
  };
  const Case cases[] = {
      {{"--download-dir"}, "--download-dir needs a value\n"},
      {{"--verbose", "--bundle-window-ms"}, "--bundle-window-ms needs a value\n"},
      {{"--auto=1"}, "ignoring unknown argument --auto=1\n"},
      {{"--AUTO", "x", "--verbose"}, "ignoring unknown argument --AUTO\nignoring unknown argument x\n"},
      // Parsing stops at a missing value, so nothing after it is read.
      {{"--bogus", "--list-rescan-ms"}, "ignoring unknown argument --bogus\n--list-rescan-ms needs a value\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    std::string err;
    const AdapterConfig config = parse(c.args, &err);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(config.fallbackDownloadDir, "/var/tmp/tessaly-canon");
  }
  // A valued option takes the next argument whatever it looks like.
  const AdapterConfig c = parse({"--download-dir", "--auto"});
  EXPECT_EQ(c.fallbackDownloadDir, "--auto");
  EXPECT_FALSE(c.autoOpen);
}

TEST(FallbackDirectory, WithoutTmpdirIsPrivateToTheUser) {
  ScopedTmpdir tmp(nullptr);
  const std::string dir = defaultFallbackDownloadDir();
  const std::string parent = dir.substr(0, dir.rfind('/'));
  EXPECT_EQ(dir.substr(dir.rfind('/') + 1), "tessaly-canon");
  struct stat st {};
  ASSERT_EQ(lstat(parent.c_str(), &st), 0) << parent;
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_EQ(st.st_mode & 077, 0u);
  EXPECT_EQ(defaultFallbackDownloadDir(), dir);  // stable from run to run
}

TEST(FallbackDirectory, EmptyTmpdirCountsAsUnset) {
  ScopedTmpdir tmp("");
  const std::string dir = defaultFallbackDownloadDir();
  EXPECT_EQ(dir.rfind("/tmp/tessaly-", 0), 0u) << dir;
}

TEST(FallbackDirectory, NeverUsesALinkOrAnOpenDirectory) {
  ScopedTmpdir unset(nullptr);
  testsupport::TempDir shared;
  const std::string usual = shared.path() + "/tessaly-" + std::to_string(geteuid());
  testsupport::TempDir elsewhere;

  // A symbolic link in the usual place is left alone; a fresh private
  // directory is made instead.
  ASSERT_EQ(symlink(elsewhere.path().c_str(), usual.c_str()), 0);
  const std::string dir = defaultFallbackDownloadDir(shared.path());
  EXPECT_EQ(dir.rfind(usual + "-", 0), 0u) << dir;
  EXPECT_EQ(dir.substr(dir.rfind('/')), "/tessaly-canon");
  struct stat st {};
  ASSERT_EQ(lstat(dir.substr(0, dir.rfind('/')).c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 077, 0u);

  // So is a directory of ours that others can write to (something may have
  // been planted in it); a private one of ours is used.
  ASSERT_EQ(unlink(usual.c_str()), 0);
  ASSERT_EQ(mkdir(usual.c_str(), 0700), 0);
  ASSERT_EQ(chmod(usual.c_str(), 0777), 0);
  EXPECT_NE(defaultFallbackDownloadDir(shared.path()), usual + "/tessaly-canon");
  ASSERT_EQ(chmod(usual.c_str(), 0700), 0);
  EXPECT_EQ(defaultFallbackDownloadDir(shared.path()), usual + "/tessaly-canon");
}

}  // namespace
}  // namespace ebbrin::testing
