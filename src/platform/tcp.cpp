/*
 * Closes this socket's own descriptor before taking the other's, then leaves the source at kNone.
 */
#include "platform/tcp.h"

namespace belvanto::platform {

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    raw_ = other.raw_;
    other.raw_ = kNone;
  }
  return *this;
}

}  // namespace belvanto::platform
