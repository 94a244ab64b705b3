// The request transport's reading of the backend's raw answer head: the size WinHTTP would
// report for it and the header block made of it for the web view.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/http_client.h"
#include "web_transport/backend_forwarding.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view head(reinterpret_cast<const char*>(data), size);
  (void)belvanto::platform::winhttp_head_size(head);
  (void)belvanto::convert_backend_response_head(head, "M1", 18080);
  return 0;
}
