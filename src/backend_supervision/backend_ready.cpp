/*
 * Reads the BackendReady record strictly from JSON text and compares it with the launched
 * instance. parse_backend_ready maps an object or an array onto seven slots in the fixed key
 * order, then converts each slot to its typed field. validate_backend_ready caps the text's size
 * and parses it. It then requires the schema constant, ready set to true, and every identity field
 * equal to the instance's. There, every parse fault collapses into one general text, so the
 * detailed error reaches only direct callers of parse_backend_ready.
 */
#include "backend_supervision/backend_ready.h"

#include <array>
#include <limits>
#include <optional>

#include "records/strict_json.h"

namespace belvanto {

namespace {

// This order is both the array form's order and the slot index that parse_backend_ready reads:
// schema at 0, up to ready at 6.
constexpr std::array<std::string_view, 7> kFieldKeys = {"schema", "tenant_id", "root", "instance_id",
                                                        "port",   "pid",       "ready"};

constexpr const char* kTooLarge = "Backend-Handshake ist zu gross";
constexpr const char* kInvalid = "Backend-Handshake ist ungueltig";
constexpr const char* kMismatch = "Backend-Handshake passt nicht zur Instanz";

// The position 0..6 of a declared key, or an undeclared-key error naming the seven keys.
Result<std::size_t> match_backend_ready_field(std::string_view key) {
  for (std::size_t i = 0; i < kFieldKeys.size(); ++i) {
    if (kFieldKeys[i] == key) return i;
  }
  // The listing is built only on failure, as "schema, tenant_id, root, instance_id, port, pid,
  // ready".
  std::string expected;
  for (const auto k : kFieldKeys) {
    if (!expected.empty()) expected += ", ";
    expected += k;
  }
  return fail("unbekannter Schluessel \"" + std::string(key) + "\", erwartet einer von: " + expected);
}

// The record's seven values in declared order, from either JSON form.
Result<std::array<const strict_json::Value*, 7>> field_values(const strict_json::Value& value) {
  std::array<const strict_json::Value*, 7> slots{};
  if (value.kind == strict_json::Value::Kind::array) {
    // An array must hold exactly seven items, so six or eight fail with the count in the text; the
    // item types are checked only later.
    if (value.items.size() != slots.size())
      return fail("BackendReady als Liste braucht genau " + std::to_string(slots.size()) + " Werte");
    for (std::size_t i = 0; i < slots.size(); ++i) slots[i] = &value.items[i];
    return slots;
  }
  if (value.kind != strict_json::Value::Kind::object) return fail("BackendReady ist weder Objekt noch Liste");
  for (const auto& [key, member] : value.members) {
    ASSIGN_OR_RETURN(auto position, match_backend_ready_field(key));
    // A filled slot means the key appeared before, so the first repeat ends the reading.
    if (slots[position] != nullptr) return fail("Schluessel \"" + key + "\" ist doppelt");
    slots[position] = &member;
  }
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (slots[i] == nullptr) return fail("Schluessel \"" + std::string(kFieldKeys[i]) + "\" fehlt");
  }
  return slots;
}

}  // namespace

Result<BackendReady> parse_backend_ready(std::string_view text) {
  ASSIGN_OR_RETURN(auto value, strict_json::parse(text));
  ASSIGN_OR_RETURN(auto slots, field_values(value));
  const auto& f = slots;

  BackendReady record;
  auto schema = strict_json::as_text(f[0]);
  auto tenant_id = strict_json::as_text(f[1]);
  auto root = strict_json::as_text(f[2]);
  auto instance_id = strict_json::as_text(f[3]);
  // Port and pid are bounded by their field widths, so the casts below cannot truncate; for
  // example, a port of 70000 fails here.
  auto port = strict_json::as_unsigned(f[4], std::numeric_limits<std::uint16_t>::max());
  auto pid = strict_json::as_unsigned(f[5], std::numeric_limits<std::uint32_t>::max());
  auto ready = strict_json::as_boolean(f[6]);
  // All conversions run before any is checked, and the first failure in field order is the one
  // returned.
  TRY(schema);
  TRY(tenant_id);
  TRY(root);
  TRY(instance_id);
  TRY(port);
  TRY(pid);
  TRY(ready);
  record.schema = std::move(*schema);
  record.tenant_id = std::move(*tenant_id);
  record.root = std::move(*root);
  record.instance_id = std::move(*instance_id);
  record.port = static_cast<std::uint16_t>(*port);
  record.pid = static_cast<std::uint32_t>(*pid);
  record.ready = *ready;
  return record;
}

Status validate_backend_ready(std::string_view text, const BackendInstance& instance) {
  // The size cap comes before parsing, so an oversized text is never parsed.
  if (text.size() > kBackendReadyMaxBytes) return fail(kTooLarge);
  const auto record = parse_backend_ready(text);
  if (!record) return fail(kInvalid);
  // Every comparison is exact text or number equality; for example, a root that differs only in
  // letter case or separator does not match.
  const bool matches = record->schema == kBackendReadySchema && record->ready &&
                       record->tenant_id == instance.tenant_id && record->root == instance.root &&
                       record->instance_id == instance.instance_id && record->port == instance.port &&
                       record->pid == instance.pid;
  if (!matches) return fail(kMismatch);
  return ok();
}

}  // namespace belvanto
