// A Canon EOS body over PTP, built from a world file's "canon" body entry.
#pragma once

#include <memory>

#include "engine.h"

namespace ptpsim::detail {

// A new Canon body from its world entry; nullptr with a reason when the
// entry is malformed.
std::shared_ptr<Engine> makeCanonBody(const json& body, std::string* error);

// The product id libgphoto2's model table has for a Canon model name, or the
// generic one for a model it lacks.
std::uint16_t canonProductId(const std::string& model);

}  // namespace ptpsim::detail
