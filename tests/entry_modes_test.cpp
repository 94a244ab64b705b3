// The process entry: elevated-mode dispatch with its exit codes, the port and the title.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "context/window_title.h"
#include "common/switches.h"
#include "main/entry.h"
#include "support/child.h"
#include "support/fixtures.h"

namespace belvanto {
namespace {

using test::ScopedEnv;

struct PortCase {
  const char* value;  // nullptr: variable not set
  std::uint16_t expected;
};

class DesktopPort : public ::testing::TestWithParam<PortCase> {};

TEST_P(DesktopPort, ReadsTheVariableStrictly) {
  ScopedEnv env("BELVANTO_DESKTOP_PORT", GetParam().value);
  EXPECT_EQ(desktop_port(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Values, DesktopPort,
                         ::testing::Values(PortCase{"8080", 8080}, PortCase{"+8080", 8080}, PortCase{"08080", 8080},
                                           PortCase{"65535", 65535}, PortCase{"0", 8765}, PortCase{"65536", 8765},
                                           PortCase{"-1", 8765}, PortCase{" 8080", 8765}, PortCase{"8080 ", 8765},
                                           PortCase{"", 8765}, PortCase{"+", 8765}, PortCase{"abc", 8765},
                                           PortCase{"99999999999999999999999", 8765}, PortCase{nullptr, 8765}),
                         [](const ::testing::TestParamInfo<PortCase>& info) {
                           std::string name = "case" + std::to_string(info.index) + "_";
                           for (const char* c = info.param.value; c != nullptr && *c != '\0'; ++c) {
                             name += (std::isalnum(static_cast<unsigned char>(*c)) != 0) ? *c : '_';
                           }
                           return name;
                         });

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
