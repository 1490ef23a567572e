// Labels, the JPEG name rule, the spool directory, the host watch, running a
// helper program, and the USB session clearing.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "dwellan.h"
#include "dwellan_support.h"
#include "fakeusb/fakeusb.h"
#include "helper_process.h"
#include "ptp.h"
#include "spool.h"

using dwellan_test::CapturedLines;

// The rows show how each raw value is read. An aperture is the f-number times 100, shown with one
// decimal at most, so 56 (0.56) becomes "0.6". A shutter speed holds the numerator in the high 16
// bits and the denominator in the low 16: 0x0001007D is 1 over 125, and 0x000D000A is 13 over 10,
// so 1.3 seconds. A zero denominator gives no label, except that a value of plain 0 is "Bulb".
TEST(Labels, DecodeCameraValues) {
  // Some rows set bits above the part that counts, and these must not change the label: 0x01000064
  // still reads as ISO 100 (0x64), white balance 0x10000 as 0, and the shutter value with 0x1234
  // on top as 0xFFFFFFFF. An unknown code gives an empty string, not an error.
  const struct {
    std::string (*label)(std::uint64_t);
    std::uint64_t value;
    std::string text;
  } cases[] = {
      {dwellan::apertureLabel, 280, "2.8"},
      {dwellan::apertureLabel, 400, "4"},
      {dwellan::apertureLabel, 56, "0.6"},
      {dwellan::apertureLabel, 0, ""},
      {dwellan::apertureLabel, 0xFFFE, ""},
      {dwellan::apertureLabel, 0xFFFF, ""},
      {dwellan::shutterLabel, 0x0001007D, "1/125"},
      {dwellan::shutterLabel, 0x000A000A, "1\""},
      {dwellan::shutterLabel, 0x000D000A, "1.3\""},
      {dwellan::shutterLabel, 0, "Bulb"},
      {dwellan::shutterLabel, 0xFFFFFFFF, ""},
      {dwellan::shutterLabel, 0x12340000FFFFFFFFull, ""},
      {dwellan::shutterLabel, 0x00050000, ""},
      {dwellan::isoLabel, 100, "100"},
      {dwellan::isoLabel, 0xFFFFFF, "Auto"},
      {dwellan::isoLabel, 0x01000064, "100"},
      {dwellan::modeLabel, 1, "M"},
      {dwellan::modeLabel, 0x8001, "Auto+"},
      {dwellan::modeLabel, 0x8055, "Movie F"},
      {dwellan::modeLabel, 5, ""},
      {dwellan::whiteBalanceLabel, 0, "Auto"},
      {dwellan::whiteBalanceLabel, 33, "Fluor. Warm White"},
      {dwellan::whiteBalanceLabel, 256, "Colour Temp"},
      {dwellan::whiteBalanceLabel, 0x10000, "Auto"},
      {dwellan::whiteBalanceLabel, 2, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.label(c.value), c.text) << c.value;
  }
}

TEST(JpegName, LongerThanFourBytesEndingInJpgOrJpeg) {
  // ".jpg" is exactly four bytes and is refused, as it has no name before the extension.
  // "x.jpg.tmp" shows that the ending decides, not an extension somewhere inside the name.
  const struct {
    const char* name;
    bool jpeg;
  } cases[] = {{"DSC00001.JPG", true}, {"x.JPEG", true},  {"photo.jpeg", true}, {"a.jpg", true},
               {".jpg", false},        {"x.jpg.tmp", false}, {"photo.png", false}, {"DSC1.ARW", false},
               {"DSC00001.HIF", false}, {"", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(dwellan::isJpegName(c.name), c.jpeg) << c.name;
  }
}

TEST(SpoolDir, NameComesFromTmpdirAndPid) {
  // Only a null directory falls back to /tmp. An empty one is used as it is, which puts the folder
  // at the root, and a trailing slash is kept, which gives a double slash. The path is plain
  // concatenation with no normalising.
  EXPECT_EQ(dwellan::spoolDirPath(nullptr, 412), "/tmp/tessaly-sony-spool-412");
  EXPECT_EQ(dwellan::spoolDirPath("", 412), "/tessaly-sony-spool-412");
  EXPECT_EQ(dwellan::spoolDirPath("/var/x/", 7), "/var/x//tessaly-sony-spool-7");
}

TEST(SpoolDir, IsPrivateAndNeverAdoptsAForeignPath) {
  testsupport::TempDir tmp;
  // lstat reports on the path itself and does not follow a link; the mask keeps only the
  // permission bits.
  auto mode = [](const std::string& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 0777;
  };
  std::string fresh = tmp.file("fresh");
  EXPECT_EQ(dwellan::prepareSpoolDir(fresh), dwellan::SpoolStatus::created);
  EXPECT_EQ(mode(fresh), 0700u);

  std::string own = tmp.file("own");
  // mkdir's mode is cut down by the umask, so the chmod that follows makes sure the folder really
  // starts at 0755. Otherwise the check for 0700 could pass without prepareSpoolDir having
  // tightened anything.
  ASSERT_EQ(::mkdir(own.c_str(), 0755), 0);
  ::chmod(own.c_str(), 0755);
  EXPECT_EQ(dwellan::prepareSpoolDir(own), dwellan::SpoolStatus::adopted);
  EXPECT_EQ(mode(own), 0700u);

  // The link points at a folder that has just been accepted, so it is the link itself that gets
  // refused and not what lies behind it.
  std::string link = tmp.file("link");
  ASSERT_EQ(::symlink(own.c_str(), link.c_str()), 0);
  EXPECT_EQ(dwellan::prepareSpoolDir(link), dwellan::SpoolStatus::unsafe);

  std::string file = tmp.file("file");
  std::ofstream(file) << "x";
  EXPECT_EQ(dwellan::prepareSpoolDir(file), dwellan::SpoolStatus::unsafe);

  if (::geteuid() == 0) {  // only root can hand a directory to someone else
    std::string foreign = tmp.file("foreign");
    ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
    ASSERT_EQ(::chown(foreign.c_str(), 12345, 12345), 0);
    EXPECT_EQ(dwellan::prepareSpoolDir(foreign), dwellan::SpoolStatus::unsafe);
  }
  // The parent "no" does not exist, and the result is a status of its own: missing parents are not
  // created.
  EXPECT_EQ(dwellan::prepareSpoolDir(tmp.file("no/parent")), dwellan::SpoolStatus::missing);
}

// Photos that earlier processes announced and the host never fetched are
// taken over; nothing else is touched.
TEST(SpoolDir, TakesOverPhotosOfFinishedProcessesOnly) {
  testsupport::TempDir tmp;
  const std::string parent = tmp.path();
  auto spool = [&](long pid) { return dwellan::spoolDirPath(parent.c_str(), pid); };
  auto put = [](const std::string& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; };
  // With lstat a link counts as existing by itself, so the check on link.JPG below is about the
  // link and not its target.
  auto exists = [](const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
  };
  const std::string own = spool(1000);
  ASSERT_EQ(::mkdir(own.c_str(), 0700), 0);
  put(own + "/G.JPG", "ours");

  // Ended, with other things beside its photos: those stay, and so does the folder.
  const std::string mixed = spool(2001);
  ASSERT_EQ(::mkdir(mixed.c_str(), 0700), 0);
  put(mixed + "/A.JPG", "photo a");
  put(mixed + "/B.jpeg", "photo b");
  put(mixed + "/notes.txt", "x");
  put(mixed + "/.hidden.JPG", "x");
  // This clashes with our own G.JPG. Neither copy may be lost, so the orphan's stays where it is,
  // is not reported, and keeps its folder from being removed.
  put(mixed + "/G.JPG", "same name as one of ours");
  // A folder and a link that carry photo names: the name alone is not enough, only regular files
  // are taken.
  ASSERT_EQ(::mkdir((mixed + "/sub.JPG").c_str(), 0700), 0);
  put(tmp.file("outside.JPG"), "x");
  ASSERT_EQ(::symlink(tmp.file("outside.JPG").c_str(), (mixed + "/link.JPG").c_str()), 0);
  // Ended, photos only: emptied and removed.
  const std::string plain = spool(2002);
  ASSERT_EQ(::mkdir(plain.c_str(), 0700), 0);
  put(plain + "/C.JPG", "photo c");
  // Not to be touched: a process still running, a folder others can read, a
  // link to a folder, names that are not a spool's.
  const long alive = 4242;
  const std::string running = spool(alive);
  ASSERT_EQ(::mkdir(running.c_str(), 0700), 0);
  put(running + "/D.JPG", "x");
  // Apart from its mode this folder would qualify, since its process counts as ended and it holds
  // a photo.
  const std::string open = spool(2003);
  ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
  put(open + "/E.JPG", "x");
  ASSERT_EQ(::mkdir(tmp.file("elsewhere").c_str(), 0700), 0);
  put(tmp.file("elsewhere") + "/F.JPG", "x");
  ASSERT_EQ(::symlink(tmp.file("elsewhere").c_str(), spool(2004).c_str()), 0);
  // The number must be written just as spoolDirPath would write it: a leading zero, trailing
  // letters or no digits at all rule the folder out.
  for (const char* name : {"tessaly-sony-spool-0123", "tessaly-sony-spool-12x", "tessaly-sony-spool-"}) {
    ASSERT_EQ(::mkdir(tmp.file(name).c_str(), 0700), 0);
    put(tmp.file(name) + "/H.JPG", "x");
  }

  // The callback answers whether a pid is still running, so the test does not depend on real
  // processes. It reports our own pid 1000 as ended too, yet our folder must not turn up among the
  // adopted ones.
  auto adopted = dwellan::adoptOrphanedSpools(parent, own, 1000, [](long pid) { return pid == 4242; });
  // Collected by pid into sets, because neither the order of the folders nor that of the files in
  // them is part of what is checked.
  std::map<long, std::set<std::string>> got;
  for (const auto& a : adopted) got[a.pid].insert(a.files.begin(), a.files.end());
  EXPECT_EQ(got, (std::map<long, std::set<std::string>>{{2001, {"A.JPG", "B.jpeg"}}, {2002, {"C.JPG"}}}));
  EXPECT_EQ(testsupport::readFile(own + "/A.JPG"), "photo a");
  EXPECT_EQ(testsupport::readFile(own + "/B.jpeg"), "photo b");
  EXPECT_EQ(testsupport::readFile(own + "/C.JPG"), "photo c");
  EXPECT_EQ(testsupport::readFile(own + "/G.JPG"), "ours");
  // Its only file was moved out, so the folder went too; the mixed one still holds other entries
  // and stays.
  EXPECT_FALSE(exists(plain));
  for (const std::string& kept :
       {mixed + "/notes.txt", mixed + "/.hidden.JPG", mixed + "/G.JPG", mixed + "/sub.JPG", mixed + "/link.JPG",
        running + "/D.JPG", open + "/E.JPG", tmp.file("elsewhere") + "/F.JPG",
        tmp.file("tessaly-sony-spool-0123") + "/H.JPG", tmp.file("tessaly-sony-spool-12x") + "/H.JPG",
        tmp.file("tessaly-sony-spool-") + "/H.JPG", tmp.file("outside.JPG")}) {
    EXPECT_TRUE(exists(kept)) << kept;
  }
  EXPECT_FALSE(exists(own + "/D.JPG") || exists(own + "/E.JPG") || exists(own + "/F.JPG") ||
               exists(own + "/H.JPG") || exists(own + "/notes.txt") || exists(own + "/link.JPG"));
}

// With a real parent at the start, any change means the host is gone: 100 to 1 and 100 to 200
// alike. A start of 1 that stays 1 is no change. With a start of 0 there is no parent to compare
// with, so only a current parent of 1 counts and 5 does not. A start of -1 is not reported as gone
// even when the parent is now 1.
TEST(HostWatch, ParentChangeOrAdoptionByInitMeansTheHostIsGone) {
  const struct {
    long start, now;
    bool gone;
  } cases[] = {
      {100, 100, false}, {100, 1, true},  {100, 200, true}, {1, 1, false},
      {1, 300, true},    {0, 1, true},    {0, 5, false},    {-1, 1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dwellan::hostGone(c.start, c.now), c.gone) << c.start << " -> " << c.now;
  }
}

// The suppressor's command runs without a shell: this process's signal
// handling stays as it is meanwhile, and the child starts with nothing
// blocked, default dispositions and its output away from ours.
TEST(RunQuietly, LeavesOurSignalsAloneAndGivesTheChildDefaults) {
  const char* const exit3[] = {"/bin/sh", "-c", "exit 3", nullptr};
  // The return value is the child's own exit code, not a raw wait status.
  EXPECT_EQ(dwellan::runQuietly(exit3), 3);
  const char* const missing[] = {"/no/such/program", nullptr};
  // For a program that cannot be started only a nonzero result is required; the exact number is
  // left open.
  EXPECT_NE(dwellan::runQuietly(missing), 0);

  // SIGINT keeps its disposition while the child runs.
  std::atomic<bool> done{false};
  // The child runs from a second thread so that this one can watch meanwhile. Signal dispositions
  // belong to the whole process, so a change made by the runner would be visible here.
  std::thread runner([&] {
    const char* const nap[] = {"/bin/sleep", "0.3", nullptr};
    dwellan::runQuietly(nap);
    done = true;
  });
  bool ignored = false;
  // sigaction with a null new action only reads the current one. The loop does not sleep, so it
  // samples as often as it can during the 0.3 seconds.
  while (!done) {
    struct sigaction now {};
    ::sigaction(SIGINT, nullptr, &now);
    if (now.sa_handler == SIG_IGN) ignored = true;
  }
  runner.join();
  EXPECT_FALSE(ignored);

  // The child's output does not reach our standard output.
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  // Text still buffered in stdout has to leave before descriptor 1 is swapped; otherwise a later
  // flush could send it into the pipe and look like output of the child.
  std::fflush(stdout);
  int saved = ::dup(1);
  ::dup2(pipeFds[1], 1);
  const char* const echo[] = {"/bin/sh", "-c", "echo leaked; echo leaked >&2", nullptr};
  EXPECT_EQ(dwellan::runQuietly(echo), 0);
  ::dup2(saved, 1);
  ::close(saved);
  ::close(pipeFds[1]);
  // By now standard output is restored and both write ends held here are closed, so an empty pipe
  // reads as end of file, 0. With a write end left open, the read would block instead of
  // returning.
  char buf[64];
  EXPECT_EQ(::read(pipeFds[0], buf, sizeof buf), 0);
  ::close(pipeFds[0]);

#if defined(__linux__)
  // Blocked and ignored here; not in the child.
  testsupport::TempDir tmp;
  const std::string out = tmp.file("status");
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  // A blocked mask and ignored signals are both inherited across fork and exec, so without a reset
  // in runQuietly they would show up in the child. They are set here to make that visible.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  // /proc/self is the grep process itself, which inherits its signal state from the shell that
  // runQuietly started.
  const std::string script = "grep -E '^Sig(Blk|Ign)' /proc/self/status > " + out;
  const char* const status[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  EXPECT_EQ(dwellan::runQuietly(status), 0);
  ::sigaction(SIGPIPE, &previous, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  const std::string text = testsupport::readFile(out);
  EXPECT_NE(text.find("SigBlk:\t0000000000000000"), std::string::npos) << text;
  auto pos = text.find("SigIgn:\t");
  ASSERT_NE(pos, std::string::npos) << text;
  // "SigIgn:" and its tab take 8 characters, followed by 16 hex digits. Signal n is bit n-1, so
  // SIGPIPE, 13, would show as 0x1000. Only three signals are tested, so others that the
  // environment ignores do not matter.
  unsigned long long ign = std::stoull(text.substr(pos + 8, 16), nullptr, 16);
  for (int sig : {SIGINT, SIGTERM, SIGPIPE}) EXPECT_EQ(ign & (1ull << (sig - 1)), 0u) << sig;
#endif
}

// ---- Stale PTP session clearing against the scripted libusb ----------------

namespace {

const std::vector<std::uint8_t> kCloseSession = {0x0C, 0x00, 0x00, 0x00, 0x01, 0x00,
                                                 0x03, 0x10, 0x01, 0x00, 0x00, 0x00};
const std::string kClearedLine =
    R"({"type":"log","level":"info","msg":"cleared any stale PTP session before connecting"})";

// Sets the interfaces only and keeps the default vendor; devices of another make set the vendor
// themselves.
fakeusb::Device sony(std::vector<fakeusb::Interface> interfaces) {
  fakeusb::Device d;
  d.interfaces = std::move(interfaces);
  return d;
}

}  // namespace

TEST(StalePtpSession, SendsCloseSessionToTheFirstClaimableStillImageInterface) {
  fakeusb::Device other;
  other.vendor = 0x04A9;  // not Sony
  other.interfaces = {fakeusb::stillImageInterface(0)};
  fakeusb::Device mouse = sony({});
  // The nesting is interface number, then alternate settings, each with its class and its
  // endpoints as address and transfer type. Type 2 is bulk and 3 is interrupt, and the high bit of
  // an address marks the direction towards the host.
  fakeusb::Interface hid{0, {{3, {{0x81, 2}, {0x02, 2}}}}};  // class 3: not still image
  fakeusb::Interface busy = fakeusb::stillImageInterface(1, 0x83, 0x04);
  fakeusb::Interface target = fakeusb::stillImageInterface(2, 0x85, 0x06);
  fakeusb::Interface later = fakeusb::stillImageInterface(3, 0x87, 0x08);
  fakeusb::Device camera = sony({hid, busy, target, later});
  camera.claimFails = {1};
  // The camera has index 2 on this bus. Its interface 0 has the wrong class and 1 cannot be
  // claimed, so 2 is used, with endpoints 0x06 out and 0x85 in. Exactly two transfers mean that
  // neither interface 3 nor the device after the camera is touched.
  fakeusb::reset({other, mouse, camera, sony({fakeusb::stillImageInterface(0)})});

  CapturedLines lines;
  dwellan::clearStalePtpSession();

  ASSERT_EQ(fakeusb::transfers().size(), 2u);
  const auto& out = fakeusb::transfers()[0];
  EXPECT_EQ(out.device, 2);
  EXPECT_EQ(out.endpoint, 0x06);
  EXPECT_EQ(out.data, kCloseSession);
  EXPECT_EQ(out.timeoutMs, 2000u);
  const auto& in = fakeusb::transfers()[1];
  EXPECT_EQ(in.endpoint, 0x85);
  EXPECT_EQ(in.length, 64);
  EXPECT_EQ(in.timeoutMs, 2000u);
  EXPECT_EQ(lines.take(), std::vector<std::string>{kClearedLine});
  EXPECT_EQ(fakeusb::outstanding(), fakeusb::Outstanding{});
}

TEST(StalePtpSession, PicksTheLastBulkEndpointOfEachDirectionOnTheFirstAltSetting) {
  // In the first setting the bulk endpoints towards the host are 0x81 and 0x83 and those away from
  // it 0x01 and 0x02; the later of each pair wins. 0x82 is an interrupt endpoint, and the second
  // setting is not looked at.
  fakeusb::Interface i{0,
                       {{6, {{0x81, 2}, {0x01, 2}, {0x82, 3}, {0x83, 2}, {0x02, 2}}},
                        {6, {{0x8F, 2}, {0x0F, 2}}}}};
  fakeusb::reset({sony({i})});
  CapturedLines lines;
  dwellan::clearStalePtpSession();
  ASSERT_EQ(fakeusb::transfers().size(), 2u);
  EXPECT_EQ(fakeusb::transfers()[0].endpoint, 0x02);
  EXPECT_EQ(fakeusb::transfers()[1].endpoint, 0x83);
}

TEST(StalePtpSession, LogsOnceEvenWhenBothTransfersFail) {
  fakeusb::Device camera = sony({fakeusb::stillImageInterface(0), fakeusb::stillImageInterface(1)});
  camera.transferResult = -7;  // timeout
  fakeusb::reset({camera});
  CapturedLines lines;
  dwellan::clearStalePtpSession();
  // A failed send does not skip the read, and the single claim shows that failed transfers do not
  // lead on to the second interface. The log line is written whatever the transfers returned.
  EXPECT_EQ(fakeusb::transfers().size(), 2u);
  EXPECT_EQ(fakeusb::claims().size(), 1u);
  EXPECT_EQ(lines.take(), std::vector<std::string>{kClearedLine});
  EXPECT_EQ(fakeusb::outstanding(), fakeusb::Outstanding{});
}

TEST(StalePtpSession, DoesNothingVisibleWithoutAUsableSonyInterface) {
  fakeusb::Device canon;
  canon.vendor = 0x04A9;
  canon.interfaces = {fakeusb::stillImageInterface(0)};
  // It has a bulk endpoint out but only an interrupt one in. Both bulk directions are needed
  // before anything is sent.
  fakeusb::Device noBulkIn = sony({fakeusb::Interface{0, {{6, {{0x02, 2}, {0x81, 3}}}}}});
  fakeusb::Device noAlt = sony({fakeusb::Interface{0, {}}});
  fakeusb::Device badDescriptor = sony({fakeusb::stillImageInterface(0)});
  badDescriptor.descriptorFails = true;
  fakeusb::Device badConfig = sony({fakeusb::stillImageInterface(0)});
  badConfig.configFails = true;
  fakeusb::Device cannotOpen = sony({fakeusb::stillImageInterface(0)});
  cannotOpen.openFails = true;
  fakeusb::Device cannotClaim = sony({fakeusb::stillImageInterface(0)});
  cannotClaim.claimFails = {0};
  const std::vector<std::vector<fakeusb::Device>> buses = {
      {}, {canon}, {noBulkIn}, {noAlt}, {badDescriptor}, {badConfig}, {cannotOpen}, {cannotClaim}};
  // Each bus fails at a different step, and whatever was acquired up to there must be given back.
  // The index printed on failure tells which bus it was.
  for (std::size_t b = 0; b < buses.size(); ++b) {
    fakeusb::reset(buses[b]);
    CapturedLines lines;
    dwellan::clearStalePtpSession();
    EXPECT_TRUE(fakeusb::transfers().empty()) << b;
    EXPECT_TRUE(lines.take().empty()) << b;
    EXPECT_EQ(fakeusb::outstanding(), fakeusb::Outstanding{}) << b;
  }
  fakeusb::reset({sony({fakeusb::stillImageInterface(0)})}, /*initFails=*/true);
  dwellan::clearStalePtpSession();
  EXPECT_TRUE(fakeusb::transfers().empty());
}
