// The Win32 message box and save-as dialog as a user meets them. Each test shows the dialog and
// blocks until run-on-display.sh, which knows the titles below, answers it with keys; the test
// checks what the code received. Run only through that script: without it nobody answers.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/fs.h"
#include "platform/message_box.h"
#include "platform/save_dialog.h"
#include "support/fixtures.h"

namespace belvanto::test {
namespace {

namespace fs = std::filesystem;

// The titles and the answers that run-on-display.sh gives, in this order.
TEST(DialogsOnDisplay, MessageBoxAnsweredWithReturnGivesOk) {
  EXPECT_EQ(platform::show_system_message_box("Belvanto Anzeigetest Eins", "Bitte bestaetigen.",
                                              platform::kMbOkCancel | platform::kMbIconWarning),
            platform::kIdOk);
}

TEST(DialogsOnDisplay, MessageBoxAnsweredWithEscapeGivesCancel) {
  EXPECT_EQ(platform::show_system_message_box("Belvanto Anzeigetest Zwei", "Bitte abbrechen.",
                                              platform::kMbOkCancel | platform::kMbIconError),
            platform::kIdCancel);
}

TEST(DialogsOnDisplay, SaveDialogReturnsTheTypedNameWithTheDefaultExtension) {
  TempDir dir;
  platform::SaveDialogRequest request;
  request.title = "Belvanto Speichertest Eins";
  request.file_name = "rechnung.pdf";
  request.initial_folder = platform::path_to_utf8(dir.path());
  request.filters = {{"PDF-Dokument", "*.pdf"}};
  request.default_extension = "pdf";
  const auto chosen = platform::native_save_dialog(request);
  ASSERT_TRUE(chosen.has_value());
  const fs::path path = platform::path_from_utf8(*chosen);
  EXPECT_EQ(path.filename(), fs::path("gutschrift.pdf"));
  EXPECT_TRUE(fs::equivalent(path.parent_path(), dir.path())) << *chosen;
}

TEST(DialogsOnDisplay, SaveDialogCancelledGivesNothing) {
  TempDir dir;
  platform::SaveDialogRequest request;
  request.title = "Belvanto Speichertest Zwei";
  request.file_name = "rechnung.pdf";
  request.initial_folder = platform::path_to_utf8(dir.path());
  EXPECT_FALSE(platform::native_save_dialog(request).has_value());
}

}  // namespace
}  // namespace belvanto::test
