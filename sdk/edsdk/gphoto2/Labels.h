// What libgphoto2's EOS widgets show, turned back into the Canon SDK's
// property codes: one table per setting (libgphoto2 2.5.30's labels in the
// C locale), the image format's condensed form, battery levels, and which
// settings the exposure mode leaves to the body. No libgphoto2 call here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "EDSDK.h"

namespace edgp {

// The widget that holds an SDK property on an EOS body (nullptr: none).
const char* widgetOf(EdsPropertyID id);

// A widget's value text as the SDK's code for `id`; "Unknown value 00xx"
// is read as the code it names. None for a label the table lacks.
std::optional<std::uint32_t> codeOf(EdsPropertyID id, std::string_view label);
// The label libgphoto2 takes for a code on a write; "Unknown value %04x" for
// a code its table has no label for (accepted back in that form). None when
// the code cannot be said to libgphoto2 at all.
std::optional<std::string> labelOf(EdsPropertyID id, std::uint32_t code);

// Whether a widget's choices are the whole of libgphoto2's label table for
// `id`, in any order: what libgphoto2 lists when the body offers no value
// at all, so it means none is offered.
bool isWholeTable(EdsPropertyID id, std::vector<std::string> labels);

// Image format: libgphoto2's 16-bit condensed form and the SDK's quality word.
std::uint32_t qualityOfFormat(std::uint16_t format);
std::optional<std::uint16_t> formatOfQuality(std::uint32_t quality);

// Whether the exposure mode leaves a setting to the host (the body picks the
// shutter speed in P, Av, Bulb and A-DEP, the aperture in P, Tv and A-DEP,
// all three in the full-auto modes).
bool writableInMode(EdsPropertyID id, std::uint32_t aeMode);

}  // namespace edgp
