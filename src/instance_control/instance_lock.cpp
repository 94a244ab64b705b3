/*
 * Names the tenant mutexes and takes or probes them. A tenant's name is the base name plus its
 * validated id, unless BELVANTO_SINGLE_INSTANCE_ID is present, which gives every tenant the one
 * name instance_lock_base_name returns. Finding a mutex already created wakes its holder through
 * the ".focus" event.
 */
#include "instance_control/instance_lock.h"

#include "common/text.h"
#include "platform/env.h"
#include "platform/named_sync.h"

namespace belvanto {

namespace {

constexpr const char* kSingleInstanceVariable = "BELVANTO_SINGLE_INSTANCE_ID";

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// M1, or M followed by digits of which the first is not 0; no upper bound.
bool is_tenant_id(std::string_view id) {
  // "M1" and "M20" pass; "M", "M0", "M01" and "m1" fail.
  if (id.size() < 2 || id.front() != 'M' || id[1] == '0') return false;
  for (const char c : id.substr(1)) {
    if (!is_ascii_digit(c)) return false;
  }
  return true;
}

// The holder may not have created its event yet, or may be ending: then nobody is signalled.
void signal_holder(const std::string& mutex_name) {
  const auto event = platform::open_named_event(mutex_name + kFocusEventSuffix);
  if (event) (void)platform::signal_named_event(*event);
}

}  // namespace

std::string instance_lock_base_name() {
  const auto value = platform::env_get(kSingleInstanceVariable);
  if (value && value->utf8 && !trim_unicode_whitespace(*value->utf8).empty()) return *value->utf8;
  return kInstanceLockBaseName;
}

Result<std::string> tenant_instance_name(std::string_view tenant_id) {
  if (!is_tenant_id(tenant_id)) return fail(kInvalidTenantId);
  return std::string(kInstanceLockBaseName) + "." + std::string(tenant_id);
}

Result<std::string> tenant_lock_name(std::string_view tenant_id) {
  // Presence alone switches to the shared name, so tenant_id is not validated then, and an empty
  // value yields the default base name.
  if (platform::env_get(kSingleInstanceVariable)) return instance_lock_base_name();
  return tenant_instance_name(tenant_id);
}

Result<std::optional<InstanceLock>> acquire_instance_lock(const std::string& name) {
  auto created = platform::create_named_mutex(name);
  if (!created) return fail(kInstanceLockNotCreated);
  // A mutex that another process already created means the role is taken: wake its holder, then
  // return an empty lock.
  if (created->already_existed) {
    signal_holder(name);
    return std::optional<InstanceLock>();
  }
  return std::optional<InstanceLock>(std::move(created->handle));
}

Result<std::optional<InstanceLock>> acquire_tenant_instance_lock(std::string_view tenant_id) {
  ASSIGN_OR_RETURN(const auto name, tenant_lock_name(tenant_id));
  return acquire_instance_lock(name);
}

Result<bool> tenant_instance_running(std::string_view tenant_id) {
  ASSIGN_OR_RETURN(const auto name, tenant_instance_name(tenant_id));
  const auto exists = platform::named_mutex_exists(name);
  // A failed probe is an error, not false.
  if (!exists) return fail(kInstanceStateUnreadable);
  return *exists;
}

}  // namespace belvanto
