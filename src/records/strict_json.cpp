/*
 * Parses a byte string into a tree of Value nodes with a recursive-descent Parser that moves one
 * position through the input, then maps a parsed object or array onto declared record fields and
 * converts single field values. Numbers stay as their source text and object members stay an
 * ordered list, so repeated keys survive parsing and only record_fields rejects them. Each failure
 * returns at once as a German description that ends with the byte position reached. record_fields
 * hands out pointers into the parsed Value, so that Value must outlive the vector, and the as_
 * helpers read a nullptr as an absent field.
 */
#include "records/strict_json.h"

#include <limits>

#include "common/text.h"

namespace belvanto::strict_json {

Value::~Value() = default;
// Defaulted copying copies the whole subtree through items and members.
Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;

namespace {

// Hostile input must not exhaust the stack: records nest three levels deep at most.
constexpr int kMaxDepth = 512;

bool is_json_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

class Parser {
 public:
  explicit Parser(std::string_view in) : in_(in) {}

  // The document is one value at depth 0 with whitespace around it: "1 2" stops after the 1 and
  // fails at position 2, and a byte-order mark's first byte fails at position 0 as an unexpected
  // character.
  Result<Value> document() {
    skip_whitespace();
    if (at_end()) return fail("leeres Dokument");
    Value value;
    TRY(parse_value(value, 0));
    skip_whitespace();
    if (!at_end()) return fail(where("Zeichen nach dem Wert"));
    return value;
  }

 private:
  std::string_view in_;
  std::size_t pos_ = 0;

  bool at_end() const { return pos_ >= in_.size(); }
  // There is no bounds check here, so every caller tests at_end first.
  char peek() const { return in_[pos_]; }

  // The position is where the parser stopped, not where the offending token began.
  std::string where(std::string_view what) const { return std::string(what) + " an Position " + std::to_string(pos_); }

  void skip_whitespace() {
    while (!at_end() && is_json_whitespace(peek())) ++pos_;
  }

  // Only arrays and objects raise the depth; a top-level array is checked at depth 1.
  Status parse_value(Value& out, int depth) {
    if (at_end()) return fail(where("Wert erwartet"));
    switch (peek()) {
      case '{': return parse_object(out, depth + 1);
      case '[': return parse_array(out, depth + 1);
      case '"':
        out.kind = Value::Kind::string;
        return parse_string(out.text);
      case 't': return parse_literal("true", out, Value::Kind::boolean, true);
      case 'f': return parse_literal("false", out, Value::Kind::boolean, false);
      case 'n': return parse_literal("null", out, Value::Kind::null, false);
      default:
        if (peek() == '-' || is_digit(peek())) return parse_number(out);
        return fail(where("unerwartetes Zeichen"));
    }
  }

  Status parse_literal(std::string_view word, Value& out, Value::Kind kind, bool boolean) {
    // substr clamps at the end, so a truncated "tru" compares unequal instead of reading past the
    // input; "trueX" matches here and the caller then meets the X.
    if (in_.substr(pos_, word.size()) != word) return fail(where("unbekanntes Literal"));
    pos_ += word.size();
    out.kind = kind;
    out.boolean = boolean;
    return ok();
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)? kept as its source text.
  Status parse_number(Value& out) {
    // A leading zero takes just the '0': in "01" the '1' is left to the caller, which fails on it
    // as a stray character.
    const std::size_t start = pos_;
    if (peek() == '-') ++pos_;
    if (at_end() || !is_digit(peek())) return fail(where("Ziffer erwartet"));
    if (peek() == '0') {
      ++pos_;
    } else {
      while (!at_end() && is_digit(peek())) ++pos_;
    }
    if (!at_end() && peek() == '.') {
      ++pos_;
      if (at_end() || !is_digit(peek())) return fail(where("Nachkommastelle erwartet"));
      while (!at_end() && is_digit(peek())) ++pos_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (at_end() || !is_digit(peek())) return fail(where("Exponent erwartet"));
      while (!at_end() && is_digit(peek())) ++pos_;
    }
    out.kind = Value::Kind::number;
    // No conversion happens here, so "-1.5e3" is stored verbatim and no range limit applies until
    // a reader such as as_unsigned.
    out.text = std::string(in_.substr(start, pos_ - start));
    return ok();
  }

  Result<unsigned> hex4() {
    // Each digit shifts the value left four bits, so "00e9" builds 0, 0, 0xE and then 0xE9.
    if (in_.size() - pos_ < 4) return fail(where("unvollstaendige \\u-Folge"));
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = in_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<unsigned>(c - 'A' + 10);
      } else {
        return fail(where("ungueltige \\u-Folge"));
      }
    }
    return v;
  }

  Status parse_escape(std::string& out) {
    if (at_end()) return fail(where("unvollstaendige Escape-Folge"));
    const char c = in_[pos_++];
    switch (c) {
      case '"': out += '"'; return ok();
      case '\\': out += '\\'; return ok();
      case '/': out += '/'; return ok();
      case 'b': out += '\b'; return ok();
      case 'f': out += '\f'; return ok();
      case 'n': out += '\n'; return ok();
      case 'r': out += '\r'; return ok();
      case 't': out += '\t'; return ok();
      case 'u': break;
      default: return fail(where("ungueltige Escape-Folge"));
    }
    ASSIGN_OR_RETURN(auto first, hex4());
    char32_t cp = first;
    // A lone surrogate would make the text invalid Unicode.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(where("einzelnes Ersatzzeichen"));
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (in_.substr(pos_, 2) != "\\u") return fail(where("einzelnes Ersatzzeichen"));
      pos_ += 2;
      ASSIGN_OR_RETURN(auto second, hex4());
      if (second < 0xDC00 || second > 0xDFFF) return fail(where("einzelnes Ersatzzeichen"));
      cp = 0x10000 + ((cp - 0xD800) << 10) + (second - 0xDC00);
    }
    append_utf8(out, cp);
    return ok();
  }

  Status parse_string(std::string& out) {
    // Callers have already checked that the current byte is the quote; clearing lets a reused
    // string start empty.
    ++pos_;  // opening quote
    out.clear();
    for (;;) {
      if (at_end()) return fail(where("Zeichenkette nicht beendet"));
      const char c = in_[pos_];
      if (c == '"') {
        ++pos_;
        break;
      }
      // Raw bytes below 0x20 fail, while bytes from 0x80 up are copied one by one and judged
      // together after the closing quote.
      if (static_cast<unsigned char>(c) < 0x20) return fail(where("unmaskiertes Steuerzeichen"));
      if (c == '\\') {
        ++pos_;
        if (auto s = parse_escape(out); !s) return s;
        continue;
      }
      out += c;
      ++pos_;
    }
    // Escapes always yield well-formed UTF-8, so checking the result checks the raw bytes.
    if (!is_valid_utf8(out)) return fail(where("Zeichenkette ist kein gueltiges UTF-8"));
    return ok();
  }

  Status parse_array(Value& out, int depth) {
    // The check comes before the bracket is consumed, so 512 nested brackets pass and the 513th
    // fails at its own position.
    if (depth > kMaxDepth) return fail(where("zu tief verschachtelt"));
    ++pos_;
    out.kind = Value::Kind::array;
    skip_whitespace();
    // Only a bracket right after the opening one makes an empty array: in "[1,]" the comma asks
    // for a value and the ']' fails as an unexpected character.
    if (!at_end() && peek() == ']') {
      ++pos_;
      return ok();
    }
    for (;;) {
      skip_whitespace();
      Value item;
      if (auto s = parse_value(item, depth); !s) return s;
      out.items.push_back(std::move(item));
      skip_whitespace();
      if (at_end()) return fail(where("Array nicht beendet"));
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        return ok();
      }
      return fail(where("Komma oder ] erwartet"));
    }
  }

  Status parse_object(Value& out, int depth) {
    if (depth > kMaxDepth) return fail(where("zu tief verschachtelt"));
    ++pos_;
    out.kind = Value::Kind::object;
    skip_whitespace();
    if (!at_end() && peek() == '}') {
      ++pos_;
      return ok();
    }
    for (;;) {
      skip_whitespace();
      if (at_end() || peek() != '"') return fail(where("Schluessel erwartet"));
      std::string key;
      if (auto s = parse_string(key); !s) return s;
      skip_whitespace();
      if (at_end() || peek() != ':') return fail(where(": erwartet"));
      ++pos_;
      skip_whitespace();
      Value member;
      if (auto s = parse_value(member, depth); !s) return s;
      // Repeated keys are all kept, in file order.
      out.members.emplace_back(std::move(key), std::move(member));
      skip_whitespace();
      if (at_end()) return fail(where("Objekt nicht beendet"));
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        return ok();
      }
      return fail(where("Komma oder } erwartet"));
    }
  }
};

}  // namespace

// The Value holds its own string copies, so the input bytes need not outlive the result.
Result<Value> parse(std::string_view bytes) { return Parser(bytes).document(); }

Result<std::vector<const Value*>> record_fields(const Value& value, std::span<const FieldSpec> fields) {
  // A slot still null after the object's members are read marks an absent field.
  std::vector<const Value*> out(fields.size(), nullptr);
  if (value.kind == Value::Kind::array) {
    if (value.items.size() != fields.size()) {
      return fail("Array mit " + std::to_string(value.items.size()) + " statt " + std::to_string(fields.size()) +
                  " Werten");
    }
    // The array form is positional, item i filling field i, so may_be_absent has no effect and no
    // slot stays null.
    for (std::size_t i = 0; i < fields.size(); ++i) out[i] = &value.items[i];
    return out;
  }
  if (value.kind != Value::Kind::object) return fail("Objekt oder Array erwartet");
  for (const auto& [key, member] : value.members) {
    // index stays fields.size() when no declared key matches.
    std::size_t index = fields.size();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key == key) {
        index = i;
        break;
      }
    }
    if (index == fields.size()) return fail("unbekannter Schluessel " + key);
    // A second member with the same key finds its slot already filled.
    if (out[index] != nullptr) return fail("doppelter Schluessel " + key);
    out[index] = &member;
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // With fields a and optional b, the object {"a":1} yields a pointer to 1 followed by nullptr.
    if (out[i] == nullptr && !fields[i].may_be_absent) return fail("fehlender Schluessel " + std::string(fields[i].key));
  }
  return out;
}

Result<std::string> as_text(const Value* value) {
  if (value == nullptr || value->kind != Value::Kind::string) return fail("Zeichenkette erwartet");
  return value->text;
}

Result<std::optional<std::string>> as_optional_text(const Value* value) {
  // An absent field and a JSON null both give an empty optional.
  if (value == nullptr || value->kind == Value::Kind::null) return std::optional<std::string>();
  if (value->kind != Value::Kind::string) return fail("Zeichenkette oder null erwartet");
  return std::optional<std::string>(value->text);
}

Result<std::uint64_t> as_unsigned(const Value* value, std::uint64_t max) {
  if (value == nullptr || value->kind != Value::Kind::number) return fail("Zahl erwartet");
  const std::string& digits = value->text;
  if (digits.empty()) return fail("Zahl erwartet");
  std::uint64_t n = 0;
  for (const char c : digits) {
    // A sign, a fraction or an exponent: not an unsigned integer, whatever its value.
    if (!is_digit(c)) return fail("nur Ziffern erlaubt");
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Checking before multiplying keeps n * 10 + d within 64 bits: for "18446744073709551616" the
    // last step has n = 1844674407370955161 above (max - 6) / 10 = 1844674407370955160 and fails,
    // while a final 5 would pass and give the maximum.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return fail("Zahl zu gross");
    n = n * 10 + d;
  }
  // The caller's limit applies only to the fully converted value.
  if (n > max) return fail("Zahl zu gross");
  return n;
}

Result<bool> as_boolean(const Value* value) {
  if (value == nullptr || value->kind != Value::Kind::boolean) return fail("true oder false erwartet");
  return value->boolean;
}

}  // namespace belvanto::strict_json
