/*
 * Runs a headless Chromium as a child process, waits for it under a deadline and turns the PNG it
 * leaves behind into RGB pixels that tests can measure. One screenshot uses one temporary
 * directory for the profile, the picture and the browser's output, and that directory goes away
 * when the call returns. A series is a loop of such runs with pauses between them. Failures come
 * back as nullopt or a shorter vector, and the reason is written through the error pointer without
 * a null check.
 */
#include "browser.h"

#include <fcntl.h>
#include <png.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "helper_process.h"

extern char** environ;

namespace testsupport {

using Clock = std::chrono::steady_clock;

double Image::differenceFrom(const Image& other, int tolerance) const {
  // Images of unequal size, or an empty one, count as wholly different. This also keeps the
  // division at the end away from zero.
  if (width != other.width || height != other.height || rgb.empty()) return 1.0;
  std::size_t differing = 0;
  for (std::size_t i = 0; i < rgb.size(); i += 3) {
    for (std::size_t c = 0; c < 3; ++c) {
      // With tolerance 16, channel values 100 and 116 still match while 100 and 117 differ. The
      // break counts a pixel once however many channels are off, so one such pixel in a two-pixel
      // image gives 0.5.
      if (std::abs(int(rgb[i + c]) - int(other.rgb[i + c])) > tolerance) {
        ++differing;
        break;
      }
    }
  }
  return double(differing) / double(rgb.size() / 3);
}

double Image::shareAbove(int level) const {
  if (rgb.empty()) return 0.0;
  std::size_t above = 0;
  for (std::size_t i = 0; i < rgb.size(); i += 3) {
    if (rgb[i] > level || rgb[i + 1] > level || rgb[i + 2] > level) ++above;
  }
  return double(above) / double(rgb.size() / 3);
}

std::optional<Image> decodePng(const std::string& bytes) {
  png_image image;
  // libpng's simplified API wants the struct zeroed and its version set before the first call.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  // Set after the header is read and before the size is computed: the format makes PNG_IMAGE_SIZE
  // come to three bytes per pixel, and grey or alpha input is converted to match.
  image.format = PNG_FORMAT_RGB;
  Image out;
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  out.rgb.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  out.png = bytes;
  return out;
}

std::string chromiumPath() {
  const char* env = std::getenv("TETHER_CHROMIUM");
  // A variable that is set but empty counts as unset.
  const std::string path = env && *env ? env : "/usr/bin/chromium";
  return ::access(path.c_str(), X_OK) == 0 ? path : "";
}

namespace {

std::string tail(const std::string& text, std::size_t n) {
  return text.size() <= n ? text : text.substr(text.size() - n);
}

}  // namespace

std::optional<Image> screenshot(const std::string& url, const ScreenshotOptions& options, std::string* error) {
  const std::string binary = chromiumPath();
  if (binary.empty()) {
    *error = "chromium is not installed";
    return std::nullopt;
  }
  TempDir dir;
  const std::string shot = dir.file("shot.png");
  const std::string log = dir.file("browser.log");
  std::vector<std::string> args = {binary,
                                   "--headless",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + dir.file("profile"),
                                   "--screenshot=" + shot,
                                   "--window-size=" + std::to_string(options.width) + "," +
                                       std::to_string(options.height),
                                   url};
  // argv points into the strings of args, so args must not change between here and the spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Comes after the action that opens the log as descriptor 1, since actions run in order and
  // stderr has to share that file.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own, so the browser's helper processes go with it on a timeout.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // The group, mask and default signals set above take effect only through these flags.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, binary.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    *error = "cannot start " + binary + ": " + std::strerror(rc);
    return std::nullopt;
  }

  const auto deadline = Clock::now() + options.timeout;
  int status = 0;
  bool exited = false;
  while (!exited) {
    // WNOHANG keeps the wait from blocking, so the deadline can be checked every 20 ms or so.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      exited = true;
    } else if (done < 0 || Clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      *error = "chromium took longer than " + std::to_string(options.timeout.count()) + " ms; its output ends:\n" +
               tail(readFile(log), 2000);
      return std::nullopt;
    } else {
      std::this_thread::sleep_for(20ms);
    }
  }
  // Helpers the browser left behind go too.
  ::kill(-pid, SIGKILL);
  // A missing file reads as an empty string, which decodePng turns into nullopt.
  auto image = decodePng(readFile(shot));
  if (!image) {
    *error = "chromium wrote no screenshot (exit status " + std::to_string(WEXITSTATUS(status)) +
             "); its output ends:\n" + tail(readFile(log), 2000);
  }
  return image;
}

std::vector<Image> screenshots(const std::string& url, int count, std::chrono::milliseconds interval,
                               const ScreenshotOptions& options, std::string* error) {
  std::vector<Image> shots;
  Clock::time_point last{};
  for (int i = 0; i < count; ++i) {
    // The pause counts from the end of the previous run: with an interval of 500 ms, a browser
    // that needs 2 s makes the shots about 2.5 s apart.
    if (i > 0) std::this_thread::sleep_until(last + interval);
    auto shot = screenshot(url, options, error);
    last = Clock::now();
    if (!shot) break;
    shots.push_back(std::move(*shot));
  }
  return shots;
}

}  // namespace testsupport
