#pragma once
// The backend's proof of identity and readiness: the BackendReady record, which it writes on
// its first output line (the ready line) and again as the body of every health answer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "records/backend_state.h"

namespace belvanto {

inline constexpr std::string_view kReadyLinePrefix = "BELVANTO_INSTANCE_READY=";
inline constexpr std::string_view kBackendReadySchema = "norvane.belvanto-instance/v1";
// The ready line, line feed included, and any record text the check accepts.
inline constexpr std::size_t kBackendReadyMaxBytes = 4096;

struct BackendReady {
  std::string schema;
  std::string tenant_id;
  std::string root;
  std::string instance_id;
  std::uint16_t port = 0;
  std::uint32_t pid = 0;
  bool ready = false;
  bool operator==(const BackendReady&) const = default;
};

// Strict reading: all seven fields, no other or repeated key, exact JSON types, integers as
// digits within their width; as an object or as an array of the seven values in order.
// The schema's value is not checked here. The error describes the fault for the caller only;
// an undeclared key's error names the seven keys.
Result<BackendReady> parse_backend_ready(std::string_view text);

// The record text against the launch: "Backend-Handshake ist zu gross",
// "Backend-Handshake ist ungueltig" or "Backend-Handshake passt nicht zur Instanz".
Status validate_backend_ready(std::string_view text, const BackendInstance& instance);

}  // namespace belvanto
