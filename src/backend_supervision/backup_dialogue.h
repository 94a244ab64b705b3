#pragma once
// The backup-before-exit dialogue of a held-back close of "main" or "selector", with the
// backend's backup calls.
#include <atomic>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "common/result.h"
#include "backend_supervision/shell_state.h"
#include "records/backend_state.h"
#include "webview/application.h"

namespace belvanto {

inline constexpr const char* kBackupCaption = "Belvanto – Datensicherung";
inline constexpr const char* kSkipCaption = "Belvanto – Backup überspringen";
inline constexpr const char* kDefaultBackupReason = "Eine Datensicherung ist fällig.";

// No backup due (nothing), or due with the reason text of the first question.
using BackupStatus = std::optional<std::string>;

// GET "/internal/desktop/backup-status", read time-out 3 s.
Result<BackupStatus> fetch_backup_status(const BackendInstance& instance);
// POST "/internal/desktop/backup-before-exit", read time-out 120 s.
Status request_backup_before_exit(const BackendInstance& instance);
// POST "/internal/desktop/backup-skip", read time-out 10 s.
Status request_backup_skip(const BackendInstance& instance);

// The two questions; true only when the user chose OK.
bool confirm_backup_before_exit(const std::string& reason);
bool ask_skip_backup();

// The dialogue of a held-back close: asks the backend for its backup status, runs or skips
// the backup as the user answers, and reports the outcome. True when the close may complete.
// It waits on the backend and the user: never on the UI thread. Once `stop` is requested (the
// application is ending) it shows nothing more and the close is not to complete.
bool backup_dialogue_allows_close(ActiveInstance& active, const std::stop_token& stop = {});

// The held-back closes of "main" and "selector", one dialogue at a time: the dialogue runs off
// the UI thread, its outcome goes back to the UI thread, where an accepted close completes. A
// close requested while a dialogue runs stays held back and starts no second one.
//
// A window that is gone already (its page went away without asking) cannot stay open: when the
// dialogue lets the close go on, it completes; when the user's answers keep the window (both
// questions refused, a failed backup), a window "main" is built again on the running backend,
// and any other window's close completes. Also when it went while another close's dialogue ran.
class CloseDialogue {
 public:
  // Starts the dialogue for the close of `label` unless one runs already. False when none was
  // started (one runs, or the application is ending).
  bool begin(webview::Application& app, ShellState& state, const std::string& label, bool window_gone = false);
  // Until the dialogue's outcome has been handled on the UI thread, or it stopped with the
  // application.
  bool running() const { return shared_->running.load(); }

 private:
  struct Shared {
    std::atomic<bool> running{false};
    std::atomic<bool> window_gone{false};  // the running dialogue's close must complete
    std::atomic<bool> main_gone{false};    // of them, "main": kept, it is built again
  };
  // Shared with the dialogue's body and its reply, which may outlive this object.
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  // After a close of "main" that the user refused: a window whose page left it without a word
  // is lost all the same and comes back as a lost window does.
  static void watch_kept_main(webview::Application& app, ShellState& state, std::shared_ptr<Shared> shared);
  static void replace_lost_main(webview::Application& app, ShellState& state, Shared& shared);
};

}  // namespace belvanto
