// The BackendReady record (ready line payload and health answer body): the record reader and
// its check against a launch.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "backend_supervision/backend_ready.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)belvanto::parse_backend_ready(text);
  static const belvanto::BackendInstance kInstance{"M1", "/data/Belvanto_M1", "0123456789abcdef0123456789abcdef",
                                                   "token", 4242, 18080};
  (void)belvanto::validate_backend_ready(text, kInstance);
  return 0;
}
