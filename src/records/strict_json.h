#pragma once
// Strict JSON reading for the shell's records. The parser keeps every object member in file
// order (duplicates included) and every number as its source text, so that the record readers
// can refuse duplicate keys, undeclared keys and numbers that are not digits alone.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace belvanto::strict_json {

struct Value {
  enum class Kind { null, boolean, number, string, array, object };
  Kind kind = Kind::null;
  bool boolean = false;
  std::string text;  // a string's unescaped UTF-8 value, or a number's source text
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;

  // Defaulted in strict_json.cpp: clang cannot complete the member types, which hold Value
  // itself, where the implicit definitions would stand.
  Value() = default;
  ~Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
};

// RFC 8259 in UTF-8: no byte-order mark, only JSON whitespace around the one value, strings
// valid UTF-8 with control characters escaped. The error is a description for the caller only.
Result<Value> parse(std::string_view bytes);

// One declared field of a record: its key and whether it may be absent (then nullptr).
struct FieldSpec {
  std::string_view key;
  bool may_be_absent = false;
};

// The record's fields in declared order: from an object (any member order; an undeclared key,
// a repeated key or a missing field fails) or from an array of exactly one value per field.
// Any other JSON value fails.
Result<std::vector<const Value*>> record_fields(const Value& value, std::span<const FieldSpec> fields);

// Field types.
Result<std::string> as_text(const Value* value);                        // a JSON string
Result<std::optional<std::string>> as_optional_text(const Value* value);  // absent, null or a string
Result<std::uint64_t> as_unsigned(const Value* value, std::uint64_t max);  // digits alone within max
Result<bool> as_boolean(const Value* value);                            // true or false

}  // namespace belvanto::strict_json
