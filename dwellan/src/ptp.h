// Clearing a PTP session that an earlier process left open on the Sony
// body's still-image USB interface, before each connection attempt.
#pragma once

namespace dwellan {

// Best effort: sends a PTP CloseSession to the first claimable still-image
// interface of a Sony USB device and logs one info line when it got that
// far. Never fails; every libusb error only skips a device or interface.
void clearStalePtpSession();

}  // namespace dwellan
