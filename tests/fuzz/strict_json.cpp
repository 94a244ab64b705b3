// The strict JSON reader and its field helpers on any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "records/strict_json.h"

namespace sj = belvanto::strict_json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto value = sj::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  static constexpr sj::FieldSpec kFields[] = {{"a", false}, {"b", true}, {"c", true}};
  const auto fields = sj::record_fields(*value, kFields);
  if (!fields) return 0;
  (void)sj::as_text((*fields)[0]);
  (void)sj::as_optional_text((*fields)[1]);
  (void)sj::as_unsigned((*fields)[0], UINT64_MAX);
  (void)sj::as_unsigned((*fields)[2], 65535);
  (void)sj::as_boolean((*fields)[2]);
  return 0;
}
