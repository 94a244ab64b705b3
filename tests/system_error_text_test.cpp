// The system's own words for a failure, as a box quotes them: the reason, then the code.
#include <gtest/gtest.h>

#include "platform/error.h"
#include "support/fixtures.h"

namespace belvanto::test {
namespace {

using platform::system_error_text;

TEST(SystemErrorText, NamesTheReasonBeforeTheCode) {
  for (const platform::Win32Code code : {platform::kErrorAccessDenied, platform::kErrorWriteProtect, platform::kErrorDiskFull}) {
    SCOPED_TRACE(code);
    const std::string text = system_error_text(code);
    const std::string tail = " (Win32 " + std::to_string(code) + ")";
    ASSERT_TRUE(text.ends_with(tail)) << text;
    const std::string reason = text.substr(0, text.size() - tail.size());
    EXPECT_GE(reason.size(), 8u) << text;
    EXPECT_EQ(reason.find("Win32"), std::string::npos) << text;
    EXPECT_EQ(reason.find('\n'), std::string::npos) << text;
  }
}

TEST(SystemErrorText, ACodeTheSystemHasNoWordsForIsTheCodeAlone) {
  EXPECT_EQ(system_error_text(0xFFFFFF0u), "Win32 268435440");
}

#ifndef _WIN32
// On Linux the words are those of the user's language, as the environment names it.
TEST(SystemErrorText, InTheUsersLanguage) {
  struct Case {
    platform::Win32Code code;
    const char* german;
    const char* english;
  };
  const Case cases[] = {
      {platform::kErrorDiskFull, "Auf dem Gerät ist kein Speicherplatz mehr verfügbar (Win32 112)",
       "No space left on device (Win32 112)"},
      {platform::kErrorWriteProtect, "Das Dateisystem ist nur lesbar (Win32 19)", "Read-only file system (Win32 19)"},
      {platform::kErrorAccessDenied, "Keine Berechtigung (Win32 5)", "Permission denied (Win32 5)"},
  };
  ScopedEnv language("LANGUAGE", nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    {
      ScopedEnv all("LC_ALL", "de_DE.UTF-8");
      EXPECT_EQ(system_error_text(c.code), c.german);
    }
    ScopedEnv all("LC_ALL", "C");
    EXPECT_EQ(system_error_text(c.code), c.english);
  }
}
#endif

}  // namespace
}  // namespace belvanto::test
