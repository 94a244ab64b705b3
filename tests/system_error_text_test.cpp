// The system's own words for a failure, as a box quotes them: the reason, then the code.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>
#include <functional>

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/handle.h"
#include "support/fixtures.h"
#ifndef _WIN32
#include "platform/posix/launch.h"
#endif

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

// Real failures of the system's calls: the words are those of the failure itself, not of the
// Win32 code that stands in for it, which several failures share (a folder in place of a file
// and a refused access are both 5; an error the table does not know is 31, as an I/O error is).
TEST(SystemErrorText, OfARealFailureGivesThatFailuresWords) {
  namespace fs = std::filesystem;
  TempDir dir;
  write_file(dir / "rechnung.pdf", "%PDF");
  fs::create_directories(dir / "ordner" / "drin");
  // Not a program the system can run: no "#!", no known format.
  write_file(dir / "kein-programm", "\x01\x02 kein Programm\n");
  fs::permissions(dir / "kein-programm", fs::perms::owner_all);
  struct Case {
    const char* name;
    std::function<Status()> fail;
    const char* text;
  };
  const Case cases[] = {
      {"a folder where the file is to go",
       [&] { return platform::move_file_to(dir / "rechnung.pdf", dir / "ordner", true); }, "Is a directory (Win32 5)"},
      {"a missing file", [&] { return platform::move_file_to(dir / "fehlt.pdf", dir / "neu.pdf", true); },
       "No such file or directory (Win32 2)"},
      {"a place where nobody may create a file",
       [&] { return platform::move_file_to(dir / "rechnung.pdf", "/sys/rechnung.pdf", true); },
       "Permission denied (Win32 5)"},
      {"a full device",
       [] {
         platform::OwnedHandle full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
         if (!full) return Status(fail("/dev/full fehlt"));
         return platform::write_all(full, "Rechnung");
       },
       "No space left on device (Win32 112)"},
      {"a file that is no program",
       [&]() -> Status {
         platform::LaunchOptions options;
         options.program = dir / "kein-programm";
         auto started = platform::launch_process(options);
         if (!started) return fail(started.error());
         return ok();
       },
       "Exec format error (Win32 31)"},
  };
  ScopedEnv language("LANGUAGE", nullptr);
  ScopedEnv all("LC_ALL", "C");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Status failed = c.fail();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(system_error_text(failed.error()), c.text);
  }
  // Nothing was moved away or left half written.
  EXPECT_EQ(read_file(dir / "rechnung.pdf"), "%PDF");
  EXPECT_FALSE(fs::exists("/sys/rechnung.pdf.belvanto-part"));
}
#endif

// An error that keeps no code of the system reads as its Win32 code does.
TEST(SystemErrorText, OfAnErrorWithoutTheSystemsCodeIsThatOfItsWin32Code) {
  const Error error(Error::Kind::win32, platform::kErrorAccessDenied);
  EXPECT_EQ(system_error_text(error), system_error_text(platform::kErrorAccessDenied));
  EXPECT_EQ(system_error_text(Error(Error::Kind::win32, 0xFFFFFF0)), "Win32 268435440");
}

}  // namespace
}  // namespace belvanto::test
