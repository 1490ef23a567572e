// Framing of the host's input into command lines.
#include "LineReader.h"

namespace ebbrin {

void LineFramer::take(std::string line, std::vector<std::string>& lines) const {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // Measured after the CR is gone, so a line of exactly kMaxLine bytes followed by CR LF still
  // passes.
  if (line.size() > kMaxLine) {
    lines.emplace_back();
  } else if (!line.empty()) {
    lines.push_back(std::move(line));
  }
}

void LineFramer::feed(std::string_view bytes, std::vector<std::string>& lines) {
  while (!bytes.empty()) {
    const std::size_t nl = bytes.find('\n');
    if (discarding_) {
      if (nl == std::string_view::npos) return;
      discarding_ = false;
    } else if (nl == std::string_view::npos) {
      pending_.append(bytes);
      // Room for a CR before the LF that has not come yet.
      if (pending_.size() > kMaxLine + 1) {
        lines.emplace_back();
        pending_.clear();
        pending_.shrink_to_fit();
        discarding_ = true;
      }
      return;
    } else if (pending_.empty()) {
      take(std::string(bytes.substr(0, nl)), lines);
    } else {
      pending_.append(bytes.substr(0, nl));
      take(std::move(pending_), lines);
      // A moved-from string has an unspecified value, so it is emptied before reuse.
      pending_.clear();
    }
    bytes.remove_prefix(nl + 1);
  }
}

void LineFramer::finish(std::vector<std::string>& lines) {
  // Input that ends inside an overlong line adds nothing more, since feed() has already reported
  // it.
  if (!discarding_) take(std::move(pending_), lines);
  pending_.clear();
  discarding_ = false;
}

}  // namespace ebbrin
