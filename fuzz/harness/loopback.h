// A loopback connection for the harnesses that talk to a server over TCP.
#pragma once

#include <string>

namespace tether_fuzz {

// Connects to 127.0.0.1:`port`; the descriptor, or -1 with the reason (and
// its errno) in `why`. Tens of thousands of connections a minute can use up
// the local ports for a while (each closed one waits out TIME_WAIT): that is
// the harness's shortage, not the server's, so it waits and tries again.
// Closing the descriptor sends a reset, so neither end keeps the pair in
// TIME_WAIT.
int connectLoopback(int port, std::string& why);

}  // namespace tether_fuzz
