/*
 * Builds and reads little-endian byte strings. Writes append to one buffer and return the packer,
 * so a packet is a chain of calls in wire order. Reads move a cursor over a view and share a
 * sticky failure flag: after the first short read, later ones give 0 or an empty result, so a
 * caller can read several fields and test ok() once, as serveCommand does.
 */
#include "ptpsim/pack.h"

#include <algorithm>

namespace ptpsim {

Packer& Packer::u8(std::uint8_t v) {
  out_.push_back(static_cast<char>(v));
  return *this;
}

Packer& Packer::u16(std::uint16_t v) {
  out_.push_back(static_cast<char>(v & 0xFF));
  out_.push_back(static_cast<char>(v >> 8));
  return *this;
}

Packer& Packer::u32(std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return *this;
}

Packer& Packer::u64(std::uint64_t v) {
  u32(static_cast<std::uint32_t>(v));
  return u32(static_cast<std::uint32_t>(v >> 32));
}

// The count byte includes the closing zero, so text is cut at 254 characters to keep the count
// within 255. "ab" becomes the byte 3, then 'a', 'b' and 0 as two-byte units; empty text is a lone
// 0 byte.
Packer& Packer::str(std::string_view text) {
  if (text.empty()) return u8(0);
  const std::size_t n = std::min<std::size_t>(text.size(), 254);
  u8(static_cast<std::uint8_t>(n + 1));
  for (std::size_t i = 0; i < n; ++i) u16(static_cast<unsigned char>(text[i]));
  return u16(0);
}

Packer& Packer::arr16(const std::vector<std::uint16_t>& values) {
  u32(static_cast<std::uint32_t>(values.size()));
  for (auto v : values) u16(v);
  return *this;
}

Packer& Packer::arr32(const std::vector<std::uint32_t>& values) {
  u32(static_cast<std::uint32_t>(values.size()));
  for (auto v : values) u32(v);
  return *this;
}

Packer& Packer::bytes(std::string_view raw) {
  out_.append(raw);
  return *this;
}

void Packer::patch32(std::size_t offset, std::uint32_t v) {
  for (int i = 0; i < 4 && offset + static_cast<std::size_t>(i) < out_.size(); ++i)
    out_[offset + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

bool Reader::need(std::size_t n) {
  // pos_ moves only after this check has passed, so it stays within the input and the subtraction
  // cannot wrap.
  if (!ok_ || in_.size() - pos_ < n) {
    ok_ = false;
    return false;
  }
  return true;
}

std::uint8_t Reader::u8() {
  if (!need(1)) return 0;
  return static_cast<std::uint8_t>(in_[pos_++]);
}

std::uint16_t Reader::u16() {
  if (!need(2)) return 0;
  auto v = le16(in_, pos_);
  pos_ += 2;
  return v;
}

std::uint32_t Reader::u32() {
  if (!need(4)) return 0;
  auto v = le32(in_, pos_);
  pos_ += 4;
  return v;
}

std::uint64_t Reader::u64() {
  // Read in its own statement: the operands of | have no fixed evaluation order, and the low half
  // must be taken first.
  std::uint64_t low = u32();
  return low | (static_cast<std::uint64_t>(u32()) << 32);
}

std::string Reader::str() {
  const std::size_t n = u8();
  std::string out;
  for (std::size_t i = 0; i < n && ok_; ++i) {
    auto c = u16();
    if (c == 0) break;
    out.push_back(static_cast<char>(c & 0xFF));
  }
  return out;
}

std::string_view Reader::take(std::size_t n) {
  if (!need(n)) return {};
  auto v = in_.substr(pos_, n);
  pos_ += n;
  return v;
}

std::uint32_t le32(std::string_view raw, std::size_t offset) {
  // The offset is tested first so that the subtraction cannot wrap. A short input gives 0, which a
  // caller cannot tell from a stored 0.
  if (offset > raw.size() || raw.size() - offset < 4) return 0;
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(raw[offset + static_cast<std::size_t>(i)]);
  return v;
}

std::uint16_t le16(std::string_view raw, std::size_t offset) {
  if (offset > raw.size() || raw.size() - offset < 2) return 0;
  return static_cast<std::uint16_t>(static_cast<unsigned char>(raw[offset]) |
                                    (static_cast<unsigned char>(raw[offset + 1]) << 8));
}

}  // namespace ptpsim
