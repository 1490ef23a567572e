// A Sony Alpha body in PC remote mode over PTP, built from a world file's
// "sony" body entry.
#pragma once

#include <memory>

#include "engine.h"

namespace ptpsim::detail {

// A new Sony body from its world entry; nullptr with a reason when the
// entry is malformed.
std::shared_ptr<Engine> makeSonyBody(const json& body, std::string* error);

// The product id libgphoto2's model table has for a Sony model name as the
// body presents it ("ILCE-7M4": the Alpha 7 IV in PC Control mode, or in MTP
// mode without `pcRemote`), or a generic one for a model it lacks.
std::uint16_t sonyProductId(const std::string& model, bool pcRemote);

}  // namespace ptpsim::detail
