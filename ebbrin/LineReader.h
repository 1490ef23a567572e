// Framing of the host's input into command lines.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ebbrin {

// Splits the bytes read from the host into lines, as they arrive.
class LineFramer {
 public:
  // The longest line taken, without its terminator.
  static constexpr std::size_t kMaxLine = 1u << 20;

  // Appends every line that `bytes` completes to `lines`: the terminator (LF,
  // or CR LF) removed, empty lines dropped. A line longer than kMaxLine is
  // not kept; it is dropped as it arrives and stands in `lines` as one empty
  // line, which command intake answers as an unparseable line.
  void feed(std::string_view bytes, std::vector<std::string>& lines);
  // At the end of input: the last line, which had no LF.
  void finish(std::vector<std::string>& lines);

 private:
  void take(std::string line, std::vector<std::string>& lines) const;

  std::string pending_;
  bool discarding_ = false;
};

}  // namespace ebbrin
