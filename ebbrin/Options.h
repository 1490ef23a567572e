// The command line of Ebbrin, the stop flag, and the fallback download directory.
#pragma once

#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "CanonAdapter.h"

namespace ebbrin {

// Reads the arguments after the program name into a config. Never fails;
// warnings ("<option> needs a value", "ignoring unknown argument <arg>") go
// to `err`, one line each.
AdapterConfig parseArguments(const std::vector<std::string>& args, std::ostream& err);

// A millisecond option value: not empty, no leading white space, read in full
// by a locale-independent strtod, and finite.
std::optional<double> parseNumber(std::string_view text);

// Where files go when the host names no directory:
//   TMPDIR set and not empty: TMPDIR + "/tessaly-canon";
//   else a directory private to this user (mode 0700, owned by the user, not a
//   symbolic link) with "tessaly-canon" as the last name:
//   "/tmp/tessaly-<uid>/tessaly-canon", or, when that parent is not safe to
//   use, a fresh private "/tmp/tessaly-<uid>-XXXXXX/tessaly-canon" (and if
//   even that cannot be made, "$HOME/.tessaly-canon/tessaly-canon").
// `sharedTmp` names the shared temporary directory ("/tmp"; tests pass another).
std::string defaultFallbackDownloadDir(const std::string& sharedTmp = "/tmp");

// Set once by a signal, the end of input or a read error; never reset.
class StopFlag {
 public:
  void set() {
    std::lock_guard<std::mutex> hold(lock_);
    value_ = true;
  }
  bool isSet() const {
    std::lock_guard<std::mutex> hold(lock_);
    return value_;
  }

 private:
  mutable std::mutex lock_;
  bool value_ = false;
};

}  // namespace ebbrin
