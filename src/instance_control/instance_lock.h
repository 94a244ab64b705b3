#pragma once
// One running process per tenant and one open tenant selector in the logon session, held by
// named mutexes. Whoever creates a mutex holds the role for as long as it keeps the handle; a
// process that finds the mutex in existence signals the holder's focus event and gives way.
#include <optional>
#include <string>
#include <string_view>

#include "common/guarded.h"
#include "common/result.h"
#include "platform/handle.h"

namespace belvanto {

inline constexpr const char* kInstanceLockBaseName = "Local\\Norvane.Belvanto.v1";
inline constexpr const char* kSelectorMutexName = "Local\\Norvane.Belvanto.v1.selector";
inline constexpr const char* kFocusEventSuffix = ".focus";

inline constexpr const char* kInvalidTenantId = "Ungueltige Mandanten-ID";
inline constexpr const char* kInstanceLockNotCreated = "Windows-Instanzsperre konnte nicht angelegt werden";
inline constexpr const char* kInstanceStateUnreadable = "Mandanten-Instanzstatus ist nicht lesbar";

// A held mutex handle; the role ends when it is closed.
using InstanceLock = platform::OwnedHandle;

// BELVANTO_SINGLE_INSTANCE_ID unchanged when it is valid Unicode and not blank, else
// "Local\Norvane.Belvanto.v1".
std::string instance_lock_base_name();

// "Local\Norvane.Belvanto.v1.<tenant id>" for M1 or M<digits without leading zero>.
Result<std::string> tenant_instance_name(std::string_view tenant_id);

// The name of a tenant's mutex as this process uses it: instance_lock_base_name() whenever
// BELVANTO_SINGLE_INSTANCE_ID is present (even empty; the id is then not looked at), else
// tenant_instance_name().
Result<std::string> tenant_lock_name(std::string_view tenant_id);

// The held mutex, or nothing when another process holds it (its focus event has then been
// signalled, as far as it exists). Never retries.
Result<std::optional<InstanceLock>> acquire_instance_lock(const std::string& name);
Result<std::optional<InstanceLock>> acquire_tenant_instance_lock(std::string_view tenant_id);

// Whether some process, this one included, holds "Local\Norvane.Belvanto.v1.<tenant id>".
// Ignores BELVANTO_SINGLE_INSTANCE_ID.
Result<bool> tenant_instance_running(std::string_view tenant_id);

// The selector's mutex handle while this process holds the selector role. Part of the shell's
// state; the start-up sequence stores the handle it took.
struct SelectorInstance {
  Guarded<std::optional<InstanceLock>> lock;
};

}  // namespace belvanto
