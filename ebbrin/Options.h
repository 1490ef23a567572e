// The command line of Ebbrin and the stop flag.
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
// to `err`, one line each. An empty "--download-dir" is warned about like a
// missing one and leaves the default.
AdapterConfig parseArguments(const std::vector<std::string>& args, std::ostream& err);

// A millisecond option value: not empty, no leading white space, read in full
// by a locale-independent strtod, and finite.
std::optional<double> parseNumber(std::string_view text);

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
