#pragma once
// The record files of the data root: tenant registry, creation journal and display record.
// The readers only turn bytes into records; schema and value checks belong to the callers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace belvanto {

inline constexpr const char* kRegistrySchema = "norvane.belvanto-tenants/v1";
inline constexpr const char* kJournalSchema = "norvane.belvanto-tenant-create/v1";
inline constexpr const char* kDisplaySchema = "norvane.belvanto-tenant-display/v1";

struct Tenant {
  std::string id;
  std::string name;
  std::string color;
  std::optional<std::string> logo;
  bool operator==(const Tenant&) const = default;
};

struct Registry {
  std::string schema;
  std::uint64_t revision = 0;
  std::vector<Tenant> tenants;
  bool operator==(const Registry&) const = default;
};

struct Journal {
  std::string schema;
  std::string id;
  std::string operation_id;
  std::string phase;
  bool operator==(const Journal&) const = default;
};

struct Display {
  std::string schema;
  std::string id;
  std::string name;
  std::string color;
  bool operator==(const Display&) const = default;
};

// Each returns the record or a reading failure whose description no caller shows. A record's
// keys are taken exactly as declared (case-sensitive), in any order.
Result<Registry> parse_registry(std::string_view text);
Result<Journal> parse_tenant_create_journal(std::string_view bytes);
Result<Display> parse_tenant_display(std::string_view bytes);

// The registry's parts, as parse_registry reads them.
namespace strict_json {
struct Value;
}
Result<std::vector<Tenant>> parse_tenant_list(const strict_json::Value& value);
Result<Tenant> parse_tenant(const strict_json::Value& value);

// Compact JSON {"id":..,"name":..,"color":..,"logo":..|null}, keys in this order.
std::string write_tenant_json(const Tenant& tenant);

}  // namespace belvanto
