#pragma once
// The stand-in backend's HTTP/1.1 server: one request per connection, each answered with a
// Content-Length (never chunked) and "Connection: close", then the connection is closed.
#include "double.h"
#include "platform/tcp.h"

namespace belvanto::double_backend {

// Accepts connections for ever, one thread each.
[[noreturn]] void serve(platform::Socket listener, Backend& backend);

}  // namespace belvanto::double_backend
