// The BackendReady record: strict reading and the check against the launch.
#include <gtest/gtest.h>

#include <string>

#include "backend_supervision/backend_ready.h"

namespace belvanto {
namespace {

// The token is deliberately absent from the record, so the check must accept a record that does
// not name it. 4242 and 51234 are the pid and port the record carries.
BackendInstance launch() {
  return {"M2", "/daten/Belvanto_M2", "00112233445566778899aabbccddeeff", "token-not-in-the-record", 4242, 51234};
}

// Only the first occurrence of `replace_from` is replaced. It must occur in the text, because
// `std::string::replace` throws `out_of_range` when `find` returns npos.
std::string record(const std::string& replace_from = {}, const std::string& replace_to = {}) {
  std::string text =
      R"({"schema":"norvane.belvanto-instance/v1","tenant_id":"M2","root":"/daten/Belvanto_M2",)"
      R"("instance_id":"00112233445566778899aabbccddeeff","port":51234,"pid":4242,"ready":true})";
  if (!replace_from.empty()) text.replace(text.find(replace_from), replace_from.size(), replace_to);
  return text;
}

struct ValidateCase {
  const char* name;
  std::string text;
  const char* expected;  // nullptr: accepted
};

// Each `ValidateCase` is one record text, judged against the same `launch()`.
class ValidateBackendReady : public ::testing::TestWithParam<ValidateCase> {};

TEST_P(ValidateBackendReady, JudgesTheRecordAgainstTheLaunch) {
  const auto& c = GetParam();
  const auto result = validate_backend_ready(c.text, launch());
  if (c.expected == nullptr) {
    // gtest evaluates the streamed text only when the expectation fails, so `error()` is read only
    // when there is an error.
    EXPECT_TRUE(result.has_value()) << result.error().text;
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, c.expected);
  }
}

// Three outcomes: `kInvalid` for text that does not have the required shape or types, `kMismatch`
// for a well-formed record that disagrees with the launch, and `kTooLarge` for input above the
// size limit.
constexpr const char* kInvalid = "Backend-Handshake ist ungueltig";
constexpr const char* kMismatch = "Backend-Handshake passt nicht zur Instanz";
constexpr const char* kTooLarge = "Backend-Handshake ist zu gross";

// The record is padded with trailing spaces up to `total` bytes, so `total` must be at least the
// record's own length; a smaller value makes the subtraction wrap around.
std::string padded(std::size_t total) {
  std::string text = record();
  text.append(total - text.size(), ' ');
  return text;
}

// The cases show that the limit is 4096 bytes including white space, and that the size is checked
// before parsing, since 4097 bytes of "x" are too large rather than invalid. Numbers must be plain
// non-negative integers within 16 bits for the port and 32 bits for the pid. An array with two
// strings swapped still parses and is then a mismatch. Case names become test names, so each must
// be unique and contain only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValidateBackendReady,
    ::testing::Values(
        ValidateCase{"object", record(), nullptr},
        ValidateCase{"keys_in_another_order",
                     R"({"ready":true,"pid":4242,"port":51234,"instance_id":"00112233445566778899aabbccddeeff",)"
                     R"("root":"/daten/Belvanto_M2","tenant_id":"M2","schema":"norvane.belvanto-instance/v1"})",
                     nullptr},
        ValidateCase{"array_of_seven_values",
                     R"(["norvane.belvanto-instance/v1","M2","/daten/Belvanto_M2",)"
                     R"("00112233445566778899aabbccddeeff",51234,4242,true])",
                     nullptr},
        ValidateCase{"trailing_line_feed", record() + "\n", nullptr},
        ValidateCase{"surrounding_white_space", " \t\r\n" + record() + "\r\n", nullptr},
        ValidateCase{"exactly_4096_bytes", padded(4096), nullptr},
        ValidateCase{"4097_bytes", padded(4097), kTooLarge},
        ValidateCase{"4097_bytes_of_garbage", std::string(4097, 'x'), kTooLarge},
        ValidateCase{"one_more_key", record("\"ready\":true", "\"ready\":true,\"extra\":1"), kInvalid},
        ValidateCase{"key_given_twice", record("\"ready\":true", "\"ready\":true,\"ready\":true"), kInvalid},
        ValidateCase{"ready_as_string", record("\"ready\":true", "\"ready\":\"true\""), kInvalid},
        ValidateCase{"key_missing", record(",\"pid\":4242", ""), kInvalid},
        ValidateCase{"null_value", record("\"root\":\"/daten/Belvanto_M2\"", "\"root\":null"), kInvalid},
        ValidateCase{"port_as_string", record("51234", "\"51234\""), kInvalid},
        ValidateCase{"port_as_fraction", record("51234", "51234.0"), kInvalid},
        ValidateCase{"port_with_exponent", record("51234", "5.1234e4"), kInvalid},
        ValidateCase{"port_negative", record("51234", "-1"), kInvalid},
        ValidateCase{"port_beyond_16_bits", record("51234", "65536"), kInvalid},
        ValidateCase{"pid_beyond_32_bits", record("4242", "4294967296"), kInvalid},
        ValidateCase{"array_of_six_values",
                     R"(["norvane.belvanto-instance/v1","M2","/daten/Belvanto_M2",)"
                     R"("00112233445566778899aabbccddeeff",51234,4242])",
                     kInvalid},
        ValidateCase{"array_in_another_order",
                     R"(["M2","norvane.belvanto-instance/v1","/daten/Belvanto_M2",)"
                     R"("00112233445566778899aabbccddeeff",51234,4242,true])",
                     kMismatch},
        ValidateCase{"not_json", "BELVANTO_INSTANCE_READY=" + record(), kInvalid},
        ValidateCase{"text_after_the_record", record() + "x", kInvalid},
        ValidateCase{"two_records", record() + record(), kInvalid},
        ValidateCase{"empty", "", kInvalid},
        ValidateCase{"ready_false", record("\"ready\":true", "\"ready\":false"), kMismatch},
        ValidateCase{"other_schema_version", record("instance/v1", "instance/v2"), kMismatch},
        ValidateCase{"root_differs_in_case", record("/daten/Belvanto_M2", "/daten/belvanto_m2"), kMismatch},
        ValidateCase{"other_tenant", record("\"M2\"", "\"M3\""), kMismatch},
        ValidateCase{"instance_id_in_upper_case",
                     record("00112233445566778899aabbccddeeff", "00112233445566778899AABBCCDDEEFF"), kMismatch},
        ValidateCase{"other_port", record("51234", "51235"), kMismatch},
        ValidateCase{"other_pid", record("4242", "4243"), kMismatch}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseBackendReady, ReadsBothFormsToTheSameRecord) {
  // The array form carries the seven values in this field order: schema, tenant_id, root,
  // instance_id, port, pid, ready.
  const BackendReady expected{"norvane.belvanto-instance/v1", "M2", "/daten/Belvanto_M2",
                              "00112233445566778899aabbccddeeff", 51234, 4242, true};
  const auto from_object = parse_backend_ready(record());
  ASSERT_TRUE(from_object.has_value()) << from_object.error().text;
  EXPECT_EQ(*from_object, expected);
  const auto from_array = parse_backend_ready(
      R"(["norvane.belvanto-instance/v1","M2","/daten/Belvanto_M2","00112233445566778899aabbccddeeff",51234,4242,true])");
  ASSERT_TRUE(from_array.has_value()) << from_array.error().text;
  EXPECT_EQ(*from_array, expected);
}

// Parsing accepts any schema text and leaves it to the check. 65535 and 4294967295 are the largest
// 16-bit and 32-bit values, whereas the validation cases refuse 65536 and 4294967296.
TEST(ParseBackendReady, LeavesTheSchemaValueToTheCheckAndTakesTheWidthLimits) {
  const auto parsed = parse_backend_ready(
      R"({"schema":"norvane.belvanto-other","tenant_id":"M2","root":"/daten/Belvanto_M2",)"
      R"("instance_id":"00112233445566778899aabbccddeeff","port":65535,"pid":4294967295,"ready":true})");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text;
  EXPECT_EQ(parsed->schema, "norvane.belvanto-other");
  EXPECT_EQ(parsed->port, 65535);
  EXPECT_EQ(parsed->pid, 4294967295u);
}

TEST(ParseBackendReady, TakesEachOfTheSevenKeysIntoItsFieldAndNamesThemForAnyOther) {
  const auto reversed = parse_backend_ready(
      R"({"ready":true,"pid":2,"port":1,"instance_id":"I","root":"R","tenant_id":"T","schema":"S"})");
  ASSERT_TRUE(reversed.has_value()) << reversed.error().text;
  EXPECT_EQ(*reversed, (BackendReady{"S", "T", "R", "I", 1, 2, true}));
  const char* keys[] = {"schema", "tenant_id", "root", "instance_id", "port", "pid", "ready"};
  // These are near misses: a different case, a shorter name, a trailing blank, an empty key and an
  // unrelated key.
  for (const char* other : {"Schema", "tenant", "ready ", "", "extra"}) {
    // The "ready" key is renamed, so "ready" is also missing, yet the error must quote the
    // unexpected key and list all seven allowed names.
    const auto parsed = parse_backend_ready(record(R"("ready":)", "\"" + std::string(other) + "\":"));
    ASSERT_FALSE(parsed.has_value()) << other;
    EXPECT_NE(parsed.error().text.find("\"" + std::string(other) + "\""), std::string::npos) << parsed.error().text;
    for (const char* key : keys) EXPECT_NE(parsed.error().text.find(key), std::string::npos) << other << ": " << key;
  }
}

}  // namespace
}  // namespace belvanto
