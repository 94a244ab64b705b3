#pragma once
// The start-up logs in "<tenant home>/Logs": the timing log and the start-failure log.
#include <string>
#include <string_view>

namespace belvanto {

// Marks one step of the start. Held in memory until the log root is known.
void startup_trace(std::string_view label);

// Names the tenant home whose "Logs" folder receives the timing log from now on.
void set_log_root(const std::string& tenant_home);

}  // namespace belvanto
