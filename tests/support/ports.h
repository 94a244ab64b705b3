#pragma once
// Loopback ports for the tests that need one with nobody listening on it.
#include <cstdint>

#include "platform/tcp.h"
#include "support/backend_port.h"

namespace belvanto::test {

// A loopback port that nobody listens on: one the system just handed to a listener that is
// closed again. 0 when no listener could be opened.
inline std::uint16_t closed_port() {
  auto listener = platform::tcp_listen_loopback(0);
  return listener ? platform::tcp_local_port(*listener).value_or(0) : 0;
}

}  // namespace belvanto::test
