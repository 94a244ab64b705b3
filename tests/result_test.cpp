// The one result type: a value or an Error, passed on unchanged by TRY and ASSIGN_OR_RETURN.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

namespace belvanto {
namespace {

// Hands back the given Result unchanged, so a fixed success or error can be fed to
// ASSIGN_OR_RETURN as if it came from a call.
Result<int> number_or(const Result<int>& given) { return given; }

// Each step of these runs only when the one before succeeded; `reached` records how far.
Result<std::string> doubled_text(const Result<int>& given, std::vector<std::string>& reached) {
  // On an error this returns it at once, so "assigned" is not recorded. With 21 the text becomes
  // "42".
  ASSIGN_OR_RETURN(const int n, number_or(given));
  reached.push_back("assigned");
  return std::to_string(n * 2);
}

Status checked(const Status& given, std::vector<std::string>& reached) {
  // An error in `given` is returned from here, so "after try" is recorded only on success.
  TRY(given);
  reached.push_back("after try");
  return ok();
}

// Runs `checked` before `doubled_text`, so an error in `first` stops the chain before `second` is
// looked at. With ok() and 21 the trail is "after try", "assigned" and the length of "42" is 2.
Result<std::size_t> length_after(const Status& first, const Result<int>& second, std::vector<std::string>& reached) {
  TRY(checked(first, reached));
  ASSIGN_OR_RETURN(auto text, doubled_text(second, reached));
  return text.size();
}

struct PropagationCase {
  const char* name;
  Status first;
  Result<int> second;
  Result<std::size_t> expected;
  // The steps the case expects recorded, in order. It is empty when the first step fails.
  std::vector<std::string> reached;
};

class ResultPropagation : public ::testing::TestWithParam<PropagationCase> {};

TEST_P(ResultPropagation, PassesTheValueOnOrReturnsTheFirstErrorWithItsTextKindAndCode) {
  const PropagationCase& c = GetParam();
  std::vector<std::string> reached;
  const auto got = length_after(c.first, c.second, reached);
  EXPECT_EQ(reached, c.reached);
  // ASSERT rather than EXPECT, so the value or error below is only read on the side both results
  // share.
  ASSERT_EQ(got.has_value(), c.expected.has_value());
  if (got) {
    EXPECT_EQ(*got, *c.expected);
  } else {
    EXPECT_EQ(got.error().text, c.expected.error().text);
    EXPECT_EQ(got.error().kind, c.expected.error().kind);
    EXPECT_EQ(got.error().code, c.expected.error().code);
    // Stage is compared too, so an error built by fail_at must keep its stage while it is passed
    // up through both macros.
    EXPECT_EQ(got.error().stage, c.expected.error().stage);
  }
}

// Each case's name becomes its test name, so names must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResultPropagation,
    ::testing::Values(
        PropagationCase{"both_succeed", ok(), 21, std::size_t{2}, {"after try", "assigned"}},
        PropagationCase{"text_error_first", fail("Registry ist ungueltig"), 21, fail("Registry ist ungueltig"), {}},
        PropagationCase{"win32_error_second", ok(), fail_win32(5, "Zugriff verweigert"),
                        fail_win32(5, "Zugriff verweigert"), {"after try"}},
        PropagationCase{"hresult_error_second", ok(), fail_hresult(static_cast<std::int32_t>(0x80070057u)),
                        fail_hresult(static_cast<std::int32_t>(0x80070057u)), {"after try"}},
        PropagationCase{"first_error_wins", fail_win32(32), fail("nie erreicht"), fail_win32(32), {}},
        PropagationCase{"staged_error_second", ok(), fail_at("curl_easy_perform", Error(Error::Kind::win32, 12029)),
                        fail_at("curl_easy_perform", Error(Error::Kind::win32, 12029)), {"after try"}}),
    [](const ::testing::TestParamInfo<PropagationCase>& info) { return std::string(info.param.name); });

TEST(Result, ErrorsKeepTheirKindAndTheHresultItsSign) {
  EXPECT_EQ(fail("Text").error().kind, Error::Kind::text);
  EXPECT_EQ(fail("Text").error().code, 0);
  EXPECT_EQ(fail_win32(183).error().kind, Error::Kind::win32);
  EXPECT_EQ(fail_win32(183).error().code, 183);
  // 0x80004005 has its top bit set, so as an int32 it is negative. Casting it back to uint32 must
  // restore the same bits.
  const auto hresult = fail_hresult(static_cast<std::int32_t>(0x80004005u)).error();
  EXPECT_EQ(hresult.kind, Error::Kind::hresult);
  EXPECT_EQ(static_cast<std::uint32_t>(hresult.code), 0x80004005u);
  EXPECT_LT(hresult.code, 0);
  // A failure built without fail_at carries no stage.
  EXPECT_TRUE(fail_win32(183).error().stage.empty());
  const auto staged = fail_at("Backend-Healthcheck", "nicht bereit").error();
  // fail_at with plain text builds the same error as error_at around a text Error, with kind, text
  // and stage all matching.
  EXPECT_EQ(staged, error_at("Backend-Healthcheck", Error("nicht bereit")));
  EXPECT_EQ(staged.kind, Error::Kind::text);
  EXPECT_EQ(staged.text, "nicht bereit");
  EXPECT_EQ(staged.stage, "Backend-Healthcheck");
}

// unique_ptr cannot be copied, so this only compiles if ASSIGN_OR_RETURN moves the value out of
// the returned Result.
TEST(Result, AssignOrReturnMovesAValueThatCannotBeCopied) {
  const auto make = [](bool good) -> Result<std::unique_ptr<int>> {
    if (!good) return fail("kein Wert");
    return std::make_unique<int>(7);
  };
  const auto unwrap = [&](bool good) -> Result<int> {
    ASSIGN_OR_RETURN(auto owned, make(good));
    return *owned;
  };
  EXPECT_EQ(unwrap(true), 7);
  ASSERT_FALSE(unwrap(false));
  EXPECT_EQ(unwrap(false).error().text, "kein Wert");
}

TEST(Result, ComparesAsValueOrError) {
  EXPECT_EQ(Result<int>(3), Result<int>(3));
  EXPECT_NE(Result<int>(3), Result<int>(4));
  EXPECT_EQ(Result<int>(fail("a")), Result<int>(fail("a")));
  // The texts match but the kinds differ, and that alone makes the two unequal.
  EXPECT_NE(Result<int>(fail("a")), Result<int>(fail_win32(5, "a")));
  // Likewise, a stage on one side only makes the results unequal.
  EXPECT_NE(Result<int>(fail("a")), Result<int>(fail_at("Schritt", "a")));
  EXPECT_NE(Result<int>(3), Result<int>(fail("a")));
  EXPECT_TRUE(Result<int>(3) == 3);
  // An error never equals a plain value, even when its text reads like that value.
  EXPECT_FALSE(Result<int>(fail("3")) == 3);
}

}  // namespace
}  // namespace belvanto
