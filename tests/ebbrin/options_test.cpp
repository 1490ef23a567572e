// The command line and the fallback download directory.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "AdapterFixture.h"
#include "FallbackDirectory.h"
#include "Options.h"

namespace ebbrin::testing {
namespace {

// Sets TMPDIR for the life of the object, restoring it afterwards.
class ScopedTmpdir {
 public:
  // A null value removes the variable, while an empty string sets it to empty; the tests need both
  // states.
  explicit ScopedTmpdir(const char* value) {
    // The old value is copied into a string before the variable changes, because the pointer from
    // getenv may not survive setenv.
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    if (value) setenv("TMPDIR", value, 1); else unsetenv("TMPDIR");
  }
  ~ScopedTmpdir() {
    if (old_) setenv("TMPDIR", old_->c_str(), 1); else unsetenv("TMPDIR");
  }

 private:
  // Empty when the variable was not set, so the destructor removes it instead of leaving an empty
  // value behind.
  std::optional<std::string> old_;
};

// Messages go to the stream passed in, which lets tests compare their exact text; without err they
// are dropped.
AdapterConfig parse(const std::vector<std::string>& args, std::string* err = nullptr) {
  std::ostringstream out;
  AdapterConfig c = parseArguments(args, out);
  if (err) *err = out.str();
  return c;
}

TEST(Options, Defaults) {
  // The trailing slash must not be doubled when the directory name is appended.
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

// The entire text must be one finite number: leading or trailing space, a unit or an overflow such
// as 1e999 rejects it. Hexadecimal is accepted, 0x5DC being 5*256 + 13*16 + 12 = 1500. There is no
// range check here, so -3 is stored as it is.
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
    // For the value --auto this shows that it was taken as the option's value and not read as a
    // flag as well.
    EXPECT_FALSE(config.autoOpen);
  }
}

// Different values reveal a number stored in the wrong field, and 900.9 shows that fractions are
// kept.
TEST(Options, EachNumericOptionSetsItsField) {
  const AdapterConfig c = parse({"--bundle-window-ms", "1", "--transfer-grace-ms", "2",
                                 "--capture-timeout-ms", "900.9", "--list-rescan-ms", "4"});
  EXPECT_EQ(c.bundleWindowMs, 1);
  EXPECT_EQ(c.transferGraceMs, 2);
  EXPECT_EQ(c.captureTimeoutMs, 900.9);
  EXPECT_EQ(c.listRescanMs, 4);
}

TEST(Options, LastAcceptedValueWins) {
  // A rejected value leaves the earlier 5 in place; it does not bring back the default of 30000.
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
  // Options match by exact text, including case, so --auto=1 and --AUTO are unknown. An unknown
  // option does not consume the next argument, which is why x gets a message of its own.
  const Case cases[] = {
      {{"--download-dir"}, "--download-dir needs a value\n"},
      // An empty directory keeps the default, and parsing goes on.
      {{"--download-dir", "", "--bogus"}, "--download-dir needs a value\nignoring unknown argument --bogus\n"},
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

TEST(FallbackDirectory, WithoutTmpdirTheUsualPrivateOne) {
  // The cast gives both elements the type const char*, which the braced list needs. An empty
  // TMPDIR counts as an unset one.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    ScopedTmpdir tmp(value);
    const AdapterConfig c = parse({});
    EXPECT_EQ(c.fallbackDownloadDir, "/tmp/tessaly-" + std::to_string(geteuid()) + "/tessaly-canon");
    EXPECT_TRUE(c.privateFallback);
  }
  ScopedTmpdir tmp("/var/tmp");
  EXPECT_FALSE(parse({}).privateFallback);
  // The flag records how the directory was chosen: a path given on the command line does not set
  // it, even when written like the usual one.
  EXPECT_FALSE(parse({"--download-dir", "/tmp/tessaly-0/tessaly-canon"}).privateFallback);
}

// Uses lstat, so a symbolic link fails even if it points to a private directory. The mask 077
// covers the group and other bits: 0700 passes, 0777 does not.
bool isPrivateDirectory(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
         (st.st_mode & 077) == 0;
}

// For a path without a slash, rfind gives npos and the whole path comes back.
std::string parentOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

TEST(FallbackDirectory, MadeWhenFirstNeededAndPrivateAgainWhenRemoved) {
  testsupport::TempDir shared;
  const std::string usual = usualFallbackDirectory(shared.path());
  FallbackDirectory dir(usual, /*privateDefault=*/true);
  EXPECT_EQ(dir.path(), usual);
  EXPECT_FALSE(std::filesystem::exists(parentOf(usual))) << "nothing made before it is needed";
  // The second round follows a removal, so prepare must look at the disk again instead of trusting
  // its earlier success.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(dir.prepare(), usual);
    EXPECT_TRUE(isPrivateDirectory(parentOf(usual)));
    EXPECT_TRUE(std::filesystem::is_directory(usual));
    std::filesystem::remove_all(parentOf(usual));
  }
  // A directory given as it stands is left to the copy.
  FallbackDirectory given(shared.file("given/tessaly-canon"), /*privateDefault=*/false);
  EXPECT_EQ(given.prepare(), shared.file("given/tessaly-canon"));
  EXPECT_FALSE(std::filesystem::exists(shared.file("given")));
}

TEST(FallbackDirectory, NeverUsesALinkOrAnOpenDirectory) {
  testsupport::TempDir shared;
  const std::string usual = usualFallbackDirectory(shared.path());
  const std::string usualParent = parentOf(usual);
  testsupport::TempDir elsewhere;
  // A new object for each call acts like a new start of the program, so finding the same directory
  // again must depend on what is on disk.
  auto prepared = [&] { return FallbackDirectory(usual, true).prepare(); };

  // A symbolic link in the usual place is left alone; a private directory
  // of our own is made instead, once: later starts use it again.
  ASSERT_EQ(symlink(elsewhere.path().c_str(), usualParent.c_str()), 0);
  const std::string dir = prepared();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(dir.rfind(usualParent + "-", 0), 0u) << dir;
  EXPECT_EQ(dir.substr(dir.rfind('/')), "/tessaly-canon");
  EXPECT_TRUE(isPrivateDirectory(parentOf(dir)));
  EXPECT_EQ(prepared(), dir);
  // The two entries are the link and its one replacement; the second start added none.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(shared.path()),
                          std::filesystem::directory_iterator()),
            2);
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));

  // So is a directory of ours that others can write to (something may have
  // been planted in it); a private one of ours is used.
  ASSERT_EQ(unlink(usualParent.c_str()), 0);
  ASSERT_EQ(mkdir(usualParent.c_str(), 0700), 0);
  // The umask limits the mode given to mkdir but not the one given to chmod, so the directory
  // really is 0777.
  ASSERT_EQ(chmod(usualParent.c_str(), 0777), 0);
  EXPECT_EQ(prepared(), dir);
  ASSERT_EQ(chmod(usualParent.c_str(), 0700), 0);
  // The replacement directory still exists, but the usual one is preferred again once its mode is
  // private.
  EXPECT_EQ(prepared(), usual);
}

}  // namespace
}  // namespace ebbrin::testing
