#pragma once
// What the shell knows of its running backend.
#include <cstdint>
#include <optional>
#include <string>

#include "common/guarded.h"
#include "common/result.h"
#include "platform/process.h"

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

// The backend child: process and main-thread handles and the shell's pipe ends (standard error
// is the null device, so the record has none). Empty while no backend was spawned; a stored
// record blocks every further launch, whether its process still runs or not.
struct BackendProcess {
  Guarded<std::optional<platform::ChildProcess>> child;
};

// The kill-on-close job the current backend was placed in.
struct BackendJob {
  Guarded<std::optional<platform::KillOnCloseJob>> job;
};

// The instance of the last successful handshake; empty until then, never emptied.
struct ActiveInstance {
  Guarded<std::optional<BackendInstance>> instance;
};

// The shell's one backend: its child, its job and the instance of its handshake, each under
// a lock of its own. Part of the shell's state, made empty at start-up.
struct BackendState {
  BackendProcess process;
  BackendJob job;
  ActiveInstance active;
};

inline constexpr const char* kBackendLockDamaged = "Backend-Sperre ist beschaedigt";
inline constexpr const char* kJobLockDamaged = "Job-Sperre ist beschaedigt";
inline constexpr const char* kInstanceLockDamaged = "Instanz-Sperre ist beschaedigt";
inline constexpr const char* kNoBackendStarted = "Kein Backend gestartet";

}  // namespace belvanto
