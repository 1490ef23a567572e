// libgphoto2 reports an EOS property change only as text:
//   PTP Property d103 changed, "iso" to "400"
//   PTP Property d1a5 changed
// The text carries camera-supplied values, so it is read defensively: only
// the fixed prefix and the four lower-case hex digits after it count.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "EDSDK.h"

namespace edgp {

// The EOS property code a "PTP Property XXXX changed" text names; none for
// any other text.
std::optional<std::uint16_t> changedProperty(std::string_view text);

// The SDK property an EOS property code stands for (D101 aperture, D102
// shutter, D103 ISO, D104 compensation, D105 mode, D109 white balance, D111
// battery, D11B shots, D11C save-to, D120 image format, D1B0 output device).
std::optional<EdsPropertyID> sdkProperty(std::uint16_t eosCode);

}  // namespace edgp
