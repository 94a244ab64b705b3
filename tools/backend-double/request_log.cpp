// One JSON line per received request, so that tests can see exactly what the shell sent.
// The access token's value is never written: its header shows "<redacted>", and "token_ok"
// says whether it matched.
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "double.h"
#include "sha256.h"

namespace belvanto::double_backend {

void log_request(const Request& request, bool token_ok, const Backend& backend) {
  if (backend.request_log.empty()) return;
  nlohmann::json headers = nlohmann::json::array();
  for (const auto& [name, value] : request.headers) {
    const bool secret = header_name_equals(name, "X-Belvanto-Instance-Token");
    headers.push_back(nlohmann::json::array({name, secret ? std::string("<redacted>") : value}));
  }
  const nlohmann::ordered_json line = {{"method", request.method},
                               {"path", request.target},
                               {"headers", headers},
                               {"token_ok", token_ok},
                               {"body_bytes", request.body.size()},
                               {"body_sha256", sha256_hex(request.body)}};
  const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  static std::mutex lock;
  std::lock_guard guard(lock);
  std::ofstream out(backend.request_log, std::ios::binary | std::ios::app);
  out << text;
}

}  // namespace belvanto::double_backend
