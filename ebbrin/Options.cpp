// Option parsing.
#include "Options.h"

#include <locale.h>
#include <stdlib.h>

#include <cmath>
#include <cstdlib>

namespace ebbrin {

std::optional<double> parseNumber(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // strtod skips leading white space itself, so the end check below would let " 5" through; it is
  // refused here.
  switch (text.front()) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
      return std::nullopt;
    default:
      break;
  }
  // Created on the first call and kept, so "1.5" reads the same whatever locale the process has
  // set.
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  const std::string s(text);  // NUL-terminated copy
  char* end = nullptr;
  const double v = strtod_l(s.c_str(), &end, cLocale);
  // Parsing must reach the last byte: "50ms" stops at the 'm' and is refused, as is text with an
  // embedded NUL.
  if (end != s.c_str() + s.size()) return std::nullopt;
  // strtod also accepts "inf" and "nan", and turns "1e999" into infinity.
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

AdapterConfig parseArguments(const std::vector<std::string>& args, std::ostream& err) {
  AdapterConfig config;
  bool dirGiven = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--auto") {
      config.autoOpen = true;
    } else if (a == "--verbose") {
      config.verbose = true;
    } else if (a == "--host-only") {
      config.saveToBoth = false;
    } else if (a == "--network-camera") {
      // An empty value is stepped over along with its option, so it is not reported again as an
      // unknown argument.
      if (i + 1 >= args.size() || args[i + 1].empty()) {
        err << a << " needs a value\n";
        if (i + 1 >= args.size()) break;
        ++i;
        continue;
      }
      config.networkCameras.push_back(args[++i]);
    } else if (a == "--download-dir" || a == "--bundle-window-ms" ||
               a == "--transfer-grace-ms" || a == "--capture-timeout-ms" ||
               a == "--list-rescan-ms") {
      if (i + 1 >= args.size()) {
        err << a << " needs a value\n";
        break;
      }
      // The next argument is the value whatever it looks like: "--download-dir --auto" names a
      // folder "--auto" and does not set autoOpen.
      const std::string& value = args[++i];
      if (a == "--download-dir") {
        if (value.empty()) {
          err << a << " needs a value\n";  // and the default stays
          continue;
        }
        config.fallbackDownloadDir = value;
        dirGiven = true;
        continue;
      }
      const auto number = parseNumber(value);
      // A number that does not parse is used up without a warning, and the setting keeps its
      // earlier value.
      if (!number) continue;
      if (a == "--bundle-window-ms") config.bundleWindowMs = *number;
      else if (a == "--transfer-grace-ms") config.transferGraceMs = *number;
      else if (a == "--capture-timeout-ms") config.captureTimeoutMs = *number;
      else config.listRescanMs = *number;
    } else {
      err << "ignoring unknown argument " << a << "\n";
    }
  }
  err.flush();
  if (!dirGiven) {
    const char* tmpdir = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; "/tmp/x" and "/tmp/x/" both give "/tmp/x/tessaly-canon".
    if (tmpdir && *tmpdir) {
      std::string dir(tmpdir);
      if (dir.back() != '/') dir.push_back('/');
      config.fallbackDownloadDir = dir + "tessaly-canon";
    } else {
      config.fallbackDownloadDir = usualFallbackDirectory();
      config.privateFallback = true;
    }
  }
  return config;
}

}  // namespace ebbrin
