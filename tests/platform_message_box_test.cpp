// The test hooks in front of every message box, and the Linux box without a display.
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/message_box.h"
#include "platform/test_hooks.h"
#include "support/child.h"
#include "support/fixtures.h"
#include "support/helpers.h"

namespace belvanto {
namespace {

using test::ScopedEnv;

// This helper runs in a child process. It removes DISPLAY there only, then returns the system
// box's answer as the child's exit code.
BELVANTO_TEST_HELPER(system_box_without_display) {
  platform::env_unset("DISPLAY");
  return platform::show_system_message_box("Belvanto – Hinweis", "Zeile eins\nZeile zwei",
                                           platform::kMbOkCancel | platform::kMbIconWarning);
}

// When the log variable is set, show_message_box appends one JSON line per box with the caption,
// text and flags. It answers with the value of BELVANTO_TEST_MESSAGE_BOX_ANSWER, or kIdCancel when
// that variable is unset. The flags are recorded as the number passed in, so the combined
// constants of the second box appear as 0x10.
TEST(MessageBoxHooks, TheLogVariableRecordsEachBoxAndAnswersAsTold) {
  test::TempDir dir;
  const auto log = dir / "boxes.jsonl";
  const std::string log_text = platform::path_to_utf8(log);
  ScopedEnv log_env("BELVANTO_TEST_MESSAGE_BOX_LOG", log_text.c_str());
  {
    ScopedEnv answer("BELVANTO_TEST_MESSAGE_BOX_ANSWER", "1");
    EXPECT_EQ(platform::show_message_box("Titel – eins", "Text\nmit Umbruch", 0x41), platform::kIdOk);
  }
  {
    // A ScopedEnv with nullptr removes the answer variable for this block.
    ScopedEnv answer("BELVANTO_TEST_MESSAGE_BOX_ANSWER", nullptr);
    EXPECT_EQ(platform::show_message_box("zwei", "", platform::kMbOk | platform::kMbIconError), platform::kIdCancel);
  }
  const std::string text = test::read_file(log);
  const auto first_end = text.find('\n');
  ASSERT_NE(first_end, std::string::npos);
  const auto first = nlohmann::json::parse(text.substr(0, first_end));
  // The second record is parsed from the rest of the file, so the file must hold exactly two
  // records. Any third line would make this parse fail.
  const auto second = nlohmann::json::parse(text.substr(first_end + 1));
  EXPECT_EQ(first, (nlohmann::json{{"caption", "Titel – eins"}, {"text", "Text\nmit Umbruch"}, {"flags", 0x41}}));
  EXPECT_EQ(second, (nlohmann::json{{"caption", "zwei"}, {"text", ""}, {"flags", 0x10}}));
}

// A hook set with set_message_box_hook takes precedence over the log variable. Its return value
// becomes the answer, and no log file is written.
TEST(MessageBoxHooks, TheInProcessHookComesFirst) {
  test::TempDir dir;
  const auto log = dir / "boxes.jsonl";
  const std::string log_text = platform::path_to_utf8(log);
  ScopedEnv log_env("BELVANTO_TEST_MESSAGE_BOX_LOG", log_text.c_str());
  std::string seen;
  platform::set_message_box_hook([&seen](const std::string& caption, const std::string& text, unsigned flags) {
    seen = caption + "|" + text + "|" + std::to_string(flags);
    return 6;
  });
  EXPECT_EQ(platform::show_message_box("Frage", "Weiter?", 0x31), 6);
  // The hook captures seen by reference, so it is cleared before seen goes out of scope.
  platform::set_message_box_hook({});
  // The flags reach the hook in decimal, so 0x31 arrives as 49.
  EXPECT_EQ(seen, "Frage|Weiter?|49");
  EXPECT_FALSE(std::filesystem::exists(log));
}

TEST(SystemMessageBox, WithoutADisplayWritesToStandardErrorAndAnswersCancel) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows always shows a real box; tests never reach one";
#else
  // The test binary starts itself with --helper. The exit code must be the cancel answer, and
  // standard error must hold the caption followed by the text lines.
  const auto result = test::run_process(platform::executable_path(), {"--helper", "system_box_without_display"});
  EXPECT_EQ(result.exit_code, platform::kIdCancel);
  EXPECT_EQ(result.err, "Belvanto – Hinweis\nZeile eins\nZeile zwei\n");
#endif
}

}  // namespace
}  // namespace belvanto
