#pragma once
// What the shell knows of its running backend, and ending it.
#include <cstdint>
#include <string>

#include "common/result.h"
#include "webview/app_handle.h"

namespace belvanto {

// A backend that passed its handshake; copied freely.
struct BackendInstance {
  std::string tenant_id;
  std::string root;
  std::string instance_id;
  std::string instance_token;
  std::uint32_t pid = 0;
  std::uint16_t port = 0;
  bool operator==(const BackendInstance&) const = default;
};

// Ends the backend and empties the process and job records. Safe when none was launched
// and when called more than once.
void stop_backend(webview::AppHandle& app);

// A copy of the stored instance, "Instanz-Sperre ist beschaedigt" or "Kein Backend gestartet".
Result<BackendInstance> active_instance(webview::AppHandle& app);

}  // namespace belvanto
