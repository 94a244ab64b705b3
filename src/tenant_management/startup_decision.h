#pragma once
// What this start shows: the tenant selector with its list, or (only in the isolated launch
// context) tenant M1 at once.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/guarded.h"
#include "records/records.h"

namespace belvanto {

// What the start page receives from `startup_state`.
struct StartupView {
  bool selectionRequired = false;
  std::vector<Tenant> tenants;
  std::optional<std::string> message;
  std::optional<std::string> creationTarget;
  bool creationResume = false;  // false whenever creationTarget is absent
  std::optional<std::string> refreshTarget;
  std::optional<std::string> refreshError;
  bool operator==(const StartupView&) const = default;
};

struct StartupDecision {
  StartupView view;
  std::optional<Tenant> target;      // present only in the fallback decision
  bool multi_tenant_active = false;  // false only in the fallback decision
  bool operator==(const StartupDecision&) const = default;
};

// The managed state that holds the current decision under one mutex. A holder that failed
// leaves it damaged; the readers report that with these texts.
using StartupSelection = Guarded<StartupDecision>;
inline constexpr const char* kSelectionLockDamaged = "Auswahl-Sperre ist beschaedigt";
inline constexpr const char* kStartupStateLockPoisoned = "startup state lock poisoned";

// The notice of the fallback decision for a complete and valid isolated launch context.
inline constexpr const char* kIsolatedContextNotice = "Buildtest-Kontext: Mandant M1 wird direkt gestartet.";

// Reads the environment and the data root; never fails and never writes.
StartupDecision decide_startup();

// Tenant M1 at once, no selection, multi-tenant operation off.
StartupDecision fallback_startup_decision(std::optional<std::string> message);

// The seven keys of the view; objects keep their keys sorted, so the text lists them in byte
// order. Absent texts are null.
nlohmann::json serialize_startup_view(const StartupView& view);

// {"color","id","logo","name"}; `logo` is null when the tenant has none.
nlohmann::json tenant_to_json_value(const Tenant& tenant);

}  // namespace belvanto
