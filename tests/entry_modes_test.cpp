// The process entry: elevated-mode dispatch with its exit codes, the port and the title.
#include <gtest/gtest.h>

#include <string>

#include "context/window_title.h"
#include "common/switches.h"
#include "main/entry.h"
#include "support/child.h"
#include "support/fixtures.h"
#include "support/param_name.h"

namespace belvanto {
namespace {

using test::ScopedEnv;

struct PortCase {
  const char* label;
  const char* value;  // nullptr: variable not set
  std::uint16_t expected;
};

class DesktopPort : public ::testing::TestWithParam<PortCase> {};

TEST_P(DesktopPort, ReadsTheVariableStrictly) {
  ScopedEnv env("BELVANTO_DESKTOP_PORT", GetParam().value);
  EXPECT_EQ(desktop_port(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Values, DesktopPort,
                         ::testing::Values(PortCase{"plain", "8080", 8080}, PortCase{"plus_sign", "+8080", 8080},
                                           PortCase{"leading_zero", "08080", 8080},
                                           PortCase{"largest", "65535", 65535}, PortCase{"zero", "0", 8765},
                                           PortCase{"too_large", "65536", 8765}, PortCase{"negative", "-1", 8765},
                                           PortCase{"leading_blank", " 8080", 8765},
                                           PortCase{"trailing_blank", "8080 ", 8765}, PortCase{"empty", "", 8765},
                                           PortCase{"plus_only", "+", 8765}, PortCase{"letters", "abc", 8765},
                                           PortCase{"far_too_large", "99999999999999999999999", 8765},
                                           PortCase{"unset", nullptr, 8765}),
                         test::LabelName());

TEST(WindowTitle, UsesTheVariableUnchangedUnlessBlank) {
  {
    ScopedEnv env("BELVANTO_WINDOW_TITLE", nullptr);
    EXPECT_EQ(window_title(), "Belvanto");
  }
  {
    ScopedEnv env("BELVANTO_WINDOW_TITLE", "   ");
    EXPECT_EQ(window_title(), "Belvanto");
  }
  {
    ScopedEnv env("BELVANTO_WINDOW_TITLE", "  Mein Fenster  ");
    EXPECT_EQ(window_title(), "  Mein Fenster  ");
  }
  {
    ScopedEnv env("BELVANTO_WINDOW_TITLE", "Büro – Müller");
    EXPECT_EQ(window_title(), "Büro – Müller");
  }
}

TEST(ElevatedModes, ASwitchThatIsNotTheOnlyArgumentEndsWithCodeTwoAndNoOutput) {
  for (const char* mode : {"--prepare-coordination", "--tenant-create-prepare", "--tenant-create-publish"}) {
    const auto result = test::run_process(test::shell_executable(), {mode, "extra"});
    ASSERT_FALSE(result.timed_out) << mode;
    EXPECT_EQ(result.exit_code, 2) << mode;
    EXPECT_EQ(result.out, "") << mode;
    EXPECT_EQ(result.err, "") << mode;
  }
}

TEST(ElevatedModes, OnlyTheFirstArgumentSelectsAMode) {
  EXPECT_FALSE(has_switch({"prog"}, "--neustart"));
  EXPECT_TRUE(has_switch({"prog", "x", "--neustart"}, "--neustart"));
  EXPECT_FALSE(has_switch({"--neustart"}, "--neustart"));  // the program path is no argument
  EXPECT_FALSE(has_switch({"prog", "--NEUSTART"}, "--neustart"));
}

}  // namespace
}  // namespace belvanto
