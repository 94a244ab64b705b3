/*
 * Reads the registry, journal and display records from JSON through strict_json, and writes one
 * tenant back as compact JSON. Each reader parses the text, lets record_fields match the keys
 * against a field table, then converts each matched slot by its position. Value failures carry the
 * field name in front of the strict_json text. Journal and display share four_texts because both
 * are four text fields.
 */
#include "records/records.h"

#include <array>

#include "records/strict_json.h"

namespace belvanto {

namespace {

using strict_json::FieldSpec;
using strict_json::Value;

// Field tables in the records' declared order; the array form follows the same order.
constexpr std::array<FieldSpec, 3> kRegistryFields{{{"schema"}, {"revision"}, {"tenants"}}};
// The slot order here must match TenantField, since parse_tenant indexes the matched fields by
// that enum.
constexpr std::array<FieldSpec, 4> kTenantFields{{{"id"}, {"name"}, {"color"}, {"logo", true}}};
constexpr std::array<FieldSpec, 4> kJournalFields{{{"schema"}, {"id"}, {"operation_id"}, {"phase"}}};
constexpr std::array<FieldSpec, 4> kDisplayFields{{{"schema"}, {"id"}, {"name"}, {"color"}}};

// A tenant's fields by their place in kTenantFields.
enum class TenantField { id, name, color, logo };

// Reads four text fields in table order; journal and display records are both of this shape.
Result<std::array<std::string, 4>> four_texts(std::string_view bytes, const std::array<FieldSpec, 4>& table) {
  // Parse and key-matching failures pass through without a prefix; only the value failures below
  // get the key name.
  ASSIGN_OR_RETURN(auto doc, strict_json::parse(bytes));
  ASSIGN_OR_RETURN(auto fields, strict_json::record_fields(doc, table));
  std::array<std::string, 4> out;
  for (std::size_t i = 0; i < 4; ++i) {
    auto text = strict_json::as_text((fields)[i]);
    // The error names the key, e.g. a bad operation_id fails as "operation_id: <reason>".
    if (!text) return fail(std::string(table[i].key) + ": " + text.error().text);
    out[i] = std::move(*text);
  }
  return out;
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (b < 0x20) {
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

}  // namespace

Result<Tenant> parse_tenant(const Value& value) {
  auto fields = strict_json::record_fields(value, kTenantFields);
  if (!fields) return fail("Mandant: " + fields.error().text);
  const auto& f = *fields;
  Tenant tenant;
  // Fields are converted in the order id, name, color, logo, so the first failing one is the one
  // reported.
  auto id = strict_json::as_text(f[static_cast<std::size_t>(TenantField::id)]);
  if (!id) return fail("id: " + id.error().text);
  auto name = strict_json::as_text(f[static_cast<std::size_t>(TenantField::name)]);
  if (!name) return fail("name: " + name.error().text);
  auto color = strict_json::as_text(f[static_cast<std::size_t>(TenantField::color)]);
  if (!color) return fail("color: " + color.error().text);
  auto logo = strict_json::as_optional_text(f[static_cast<std::size_t>(TenantField::logo)]);
  if (!logo) return fail("logo: " + logo.error().text);
  return Tenant{std::move(*id), std::move(*name), std::move(*color), std::move(*logo)};
}

Result<std::vector<Tenant>> parse_tenant_list(const Value& value) {
  // Anything but a JSON array is rejected before the loop; an empty array gives an empty list.
  if (value.kind != Value::Kind::array) return fail("tenants: Array erwartet");
  std::vector<Tenant> tenants;
  tenants.reserve(value.items.size());
  for (const Value& item : value.items) {
    // The first bad tenant stops the whole list and returns that tenant's error.
    ASSIGN_OR_RETURN(auto tenant, parse_tenant(item));
    tenants.push_back(std::move(tenant));
  }
  return tenants;
}

Result<Registry> parse_registry(std::string_view text) {
  ASSIGN_OR_RETURN(auto doc, strict_json::parse(text));
  auto fields = strict_json::record_fields(doc, kRegistryFields);
  if (!fields) return fail("Mandantenliste: " + fields.error().text);
  auto schema = strict_json::as_text((*fields)[0]);
  if (!schema) return fail("schema: " + schema.error().text);
  // The revision is accepted across the full 64-bit range.
  auto revision = strict_json::as_unsigned((*fields)[1], UINT64_MAX);
  if (!revision) return fail("revision: " + revision.error().text);
  ASSIGN_OR_RETURN(auto tenants, parse_tenant_list(*(*fields)[2]));
  return Registry{std::move(*schema), *revision, std::move(tenants)};
}

Result<Journal> parse_tenant_create_journal(std::string_view bytes) {
  ASSIGN_OR_RETURN(auto texts, four_texts(bytes, kJournalFields));
  auto& t = texts;
  // The slots follow kJournalFields order (schema, id, operation_id, phase), which matches
  // Journal's member order.
  return Journal{std::move(t[0]), std::move(t[1]), std::move(t[2]), std::move(t[3])};
}

Result<Display> parse_tenant_display(std::string_view bytes) {
  ASSIGN_OR_RETURN(auto texts, four_texts(bytes, kDisplayFields));
  auto& t = texts;
  return Display{std::move(t[0]), std::move(t[1]), std::move(t[2]), std::move(t[3])};
}

std::string write_tenant_json(const Tenant& tenant) {
  std::string out = "{\"id\":";
  append_json_string(out, tenant.id);
  out += ",\"name\":";
  append_json_string(out, tenant.name);
  out += ",\"color\":";
  append_json_string(out, tenant.color);
  out += ",\"logo\":";
  // A missing logo is written as null, so the output always has all four keys in the fixed order.
  if (tenant.logo) {
    append_json_string(out, *tenant.logo);
  } else {
    out += "null";
  }
  out += '}';
  return out;
}

}  // namespace belvanto
