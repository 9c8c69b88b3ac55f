// Ports on the loopback address, for tests that start a private server.
#pragma once

namespace zeltra {

// A port on the loopback address that nothing listens on now; 0 when none
// could be found.
int FreeLoopbackPort();
// Whether a server accepts connections on the port of the loopback address.
bool Listening(int port);

}  // namespace zeltra
