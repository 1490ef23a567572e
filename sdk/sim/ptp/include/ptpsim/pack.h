// PTP data sets on the wire: little-endian numbers, PTP strings (a count of
// UTF-16 units including the terminating NUL, then the units) and arrays (a
// u32 count, then the elements).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ptpsim {

class Packer {
 public:
  Packer& u8(std::uint8_t v);
  Packer& u16(std::uint16_t v);
  Packer& u32(std::uint32_t v);
  Packer& u64(std::uint64_t v);
  // A PTP string; text longer than 254 characters is cut. Empty: one zero byte.
  Packer& str(std::string_view text);
  Packer& arr16(const std::vector<std::uint16_t>& values);
  Packer& arr32(const std::vector<std::uint32_t>& values);
  Packer& bytes(std::string_view raw);
  // Overwrites a u32 already packed at `offset`.
  void patch32(std::size_t offset, std::uint32_t v);

  std::size_t size() const { return out_.size(); }
  const std::string& data() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// Reads what a host sent. A read past the end yields zero and clears ok().
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  std::uint8_t u8();
  std::uint16_t u16();
  std::uint32_t u32();
  std::uint64_t u64();
  // A PTP string; only the low byte of each UTF-16 unit is kept (hosts send ASCII).
  std::string str();
  std::string_view take(std::size_t n);

  bool ok() const { return ok_; }
  std::size_t offset() const { return pos_; }
  std::size_t remaining() const { return in_.size() - pos_; }

 private:
  bool need(std::size_t n);
  std::string_view in_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// The u32 at `offset` of `raw` (0 past the end).
std::uint32_t le32(std::string_view raw, std::size_t offset);
std::uint16_t le16(std::string_view raw, std::size_t offset);

}  // namespace ptpsim
