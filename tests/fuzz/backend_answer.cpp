// The local client's reading of a whole answer of the backend: the health check, a desktop
// endpoint's answer, a JSON answer and the backup confirmation.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "backend_supervision/backend_http.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view answer(reinterpret_cast<const char*>(data), size);
  static const belvanto::BackendInstance kInstance{"M1", "/data/Belvanto_M1", "0123456789abcdef0123456789abcdef",
                                                   "token", 4242, 18080};
  (void)belvanto::health_answer_ok(answer, kInstance);
  if (const auto body = belvanto::request_answer_body(answer)) (void)belvanto::body_confirms_ok(*body);
  (void)belvanto::json_answer_value(answer);
  (void)belvanto::body_confirms_ok(answer);
  return 0;
}
