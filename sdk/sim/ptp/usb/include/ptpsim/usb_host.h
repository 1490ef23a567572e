// The stand-in libusb-1.0's own entry points, beside the libusb API it
// serves. A process that loads the stand-in (first on LD_LIBRARY_PATH, or
// linked) hosts the world's PTP bodies on a simulated bus; these calls let an
// in-process test host bodies of its own and read the bus's accounting.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "ptpsim/ptpsim.h"

namespace ptpsim::usb {

// Makes the rig that the next libusb_init creates (when none is hosted).
// The default is Rig::fromEnvironment. nullptr with a reason fails that init.
using RigFactory = std::function<std::unique_ptr<Rig>(std::string* error)>;
void setRigFactory(RigFactory factory);

// Ends the hosted rig as process end would: its report is written. False,
// and nothing done, while a libusb context is open.
bool releaseRig();

// One control request to the hosted rig, as its control socket serves it
// (an error answer when no rig is hosted).
nlohmann::json control(const nlohmann::json& request);

// The bus's own figures for the hosted rig (also merged into the rig's
// "stats" and its report under "usb"):
// {"devicesOpened":N,"devicesClosed":N,"interfacesClaimed":N,
//  "interfacesReleased":N,"transfersOutstanding":N}
nlohmann::json transportStats();

}  // namespace ptpsim::usb
