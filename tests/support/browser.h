// A real browser for end-to-end tests of pages: headless Chromium from the
// distribution opens a URL in a fresh profile and saves a screenshot, which
// comes back decoded.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

using namespace std::chrono_literals;

struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;  // width * height * 3
  std::string png;                // the file as Chromium wrote it

  const std::uint8_t* pixel(int x, int y) const { return &rgb[(static_cast<std::size_t>(y) * width + x) * 3]; }
  // Share of pixels (0..1) that differ from `other` by more than `tolerance`
  // in some channel; 1 when the sizes differ.
  double differenceFrom(const Image& other, int tolerance = 16) const;
  // Share of pixels brighter than `level` in some channel.
  double shareAbove(int level) const;
};

// Decodes PNG bytes to RGB; nullopt if they are not a PNG.
std::optional<Image> decodePng(const std::string& bytes);

// The Chromium binary: $TETHER_CHROMIUM, else /usr/bin/chromium; empty
// when it is not there.
std::string chromiumPath();

struct ScreenshotOptions {
  int width = 640;
  int height = 480;
  std::chrono::milliseconds timeout = 60000ms;  // the browser is killed after this
};

// Opens `url` in a fresh headless Chromium and returns its screenshot.
// nullopt on failure, with the reason (and the browser's last output) in *error.
std::optional<Image> screenshot(const std::string& url, const ScreenshotOptions& options, std::string* error);

// `count` screenshots of `url`, each by its own browser, taken at least
// `interval` apart. Fewer on failure, with the reason in *error.
std::vector<Image> screenshots(const std::string& url, int count, std::chrono::milliseconds interval,
                               const ScreenshotOptions& options, std::string* error);

}  // namespace testsupport
