/*
 * Fills the buffer from the system's random source, looping because getrandom may return fewer
 * bytes than asked or be interrupted by a signal.
 */
#include <sys/random.h>

#include <cerrno>

#include "platform/posix/errno_map.h"
#include "platform/random.h"

namespace belvanto::platform {

Status system_random(std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n = ::getrandom(buffer.data() + done, buffer.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace belvanto::platform
