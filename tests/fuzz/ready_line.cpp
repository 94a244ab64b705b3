// The backend's first output line: the handshake's check against the launch and the summary
// of a line that breaks the contract.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "backend_supervision/ready_handshake.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  static const belvanto::ReadyLineLaunch kAnyPort{"/data/Belvanto_M1", "M1", "0123456789abcdef0123456789abcdef",
                                                  "token", 0};
  static const belvanto::ReadyLineLaunch kFixedPort{"/data/Belvanto_M1", "M1", "0123456789abcdef0123456789abcdef",
                                                    "token", 18080};
  (void)belvanto::check_ready_line(line, kAnyPort);
  (void)belvanto::check_ready_line(line, kFixedPort);
  (void)belvanto::summarize_backend_line(line);
  return 0;
}
