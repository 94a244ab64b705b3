#include "backend_supervision/backup_dialogue.h"

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "backend_supervision/backend_http.h"
#include "backend_supervision/close_completion.h"
#include "backend_supervision/engine_failure.h"
#include "backend_supervision/ready_handshake.h"
#include "instance_control/running_backend.h"
#include "platform/message_box.h"

namespace belvanto {

namespace {

constexpr const char* kStatusPath = "/internal/desktop/backup-status";
constexpr const char* kBackupPath = "/internal/desktop/backup-before-exit";
constexpr const char* kSkipPath = "/internal/desktop/backup-skip";
constexpr const char* kBackupUnconfirmed = "Das Datenbank-Backup wurde nicht bestätigt.";
constexpr const char* kSkipUnconfirmed = "Das Überspringen wurde nicht bestätigt.";
constexpr const char* kBackupQuestionTail = "\n\nVor dem Beenden wird die Datenbank gesichert und geprüft.";
constexpr const char* kSkipQuestion =
    "Backup bis zur nächsten Fälligkeit überspringen?\n\nDie App fragt erst im nächsten Kalendermonat oder nach "
    "weiteren 20 finalisierten Rechnungen erneut. Das Überspringen wird protokolliert.";
constexpr const char* kBackupDone = "Das Backup wurde erfolgreich erstellt und geprüft.\n\nDie App wird jetzt beendet.";
constexpr const char* kSkipDone =
    "Das Backup wurde bis zur nächsten Fälligkeit übersprungen und im Backup-Log protokolliert.\n\nDie App wird "
    "jetzt beendet.";
constexpr const char* kKeptOpen = "\n\nDie App bleibt geöffnet.";

Status confirmed_post(const BackendInstance& instance, const char* path, std::uint64_t timeout,
                      const char* unconfirmed) {
  ASSIGN_OR_RETURN(const auto body, backend_request(instance, "POST", path, timeout));
  if (!body_confirms_ok(body)) return fail(unconfirmed);
  return ok();
}

}  // namespace

bool backup_dialogue_allows_close(ActiveInstance& active, const std::stop_token& stop) {
  const auto instance = active_instance(active);
  if (!instance) return true;
  const auto status = fetch_backup_status(*instance);
  if (stop.stop_requested()) return false;
  if (!status || !status->has_value()) return true;

  if (confirm_backup_before_exit(**status)) {
    if (stop.stop_requested()) return false;
    auto done = request_backup_before_exit(*instance);
    // An application ending meanwhile stopped the backend: its failure is no news to the user.
    if (stop.stop_requested()) return false;
    if (!done) {
      show_app_message("Das Backup ist fehlgeschlagen.\n\n" + done.error().text + kKeptOpen, true);
      return false;
    }
    show_app_message(kBackupDone, false);
    return true;
  }
  if (stop.stop_requested() || !ask_skip_backup() || stop.stop_requested()) return false;
  auto done = request_backup_skip(*instance);
  if (stop.stop_requested()) return false;
  if (!done) {
    show_app_message("Das Überspringen konnte nicht gespeichert werden.\n\n" + done.error().text + kKeptOpen, true);
    return false;
  }
  show_app_message(kSkipDone, false);
  return true;
}

bool CloseDialogue::begin(webview::Application& app, ShellState& state, const std::string& label, bool window_gone) {
  if (window_gone) shared_->window_gone.store(true);
  if (window_gone && label == "main") shared_->main_gone.store(true);
  if (shared_->running.exchange(true)) return false;
  auto shared = shared_;
  // The tenant window's browser stays while the dialogue runs: should its window go all the same
  // and the user keep it, it comes back in that browser at once.
  const bool hold = label == "main";
  if (hold) app.hold_empty_browsers();
  // The application joins its dialog runner before its run ends, so the body may hold on to
  // the application and the state it was handed. Its end ends every browser's hold.
  const bool started = app.run_off_ui([&app, &state, label, shared, hold](std::stop_token stop) {
    const bool allowed = backup_dialogue_allows_close(state.backend.active, stop);
    if (stop.stop_requested()) {
      shared->running.store(false);
      return;
    }
    const bool handed = app.post_to_ui([&app, &state, label, shared, allowed, hold] {
      struct LetGo {
        webview::Application& app;
        bool hold;
        ~LetGo() {
          if (hold) app.let_go_of_empty_browsers();
        }
      } let_go{app, hold};
      shared->running.store(false);
      const bool gone = shared->window_gone.exchange(false);
      const bool main_gone = shared->main_gone.exchange(false);
      if (app.ending()) return;
      if (allowed) {
        on_window_closed(app, state, label);
        return;
      }
      if (!gone) {
        if (label == "main") watch_kept_main(app, state, shared);
        return;
      }
      // The user kept the window, which went all the same: the tenant window comes back, on
      // the running backend. A window that cannot be built again ends the shell as the close
      // would have.
      if (main_gone && !app.get_window("main") && restore_main_window(app, state)) return;
      on_window_closed(app, state, label);
    });
    if (!handed) shared->running.store(false);
  });
  if (!started) {
    shared_->running.store(false);
    if (hold) app.let_go_of_empty_browsers();
  }
  return started;
}

void CloseDialogue::watch_kept_main(webview::Application& app, ShellState& state, std::shared_ptr<Shared> shared) {
  // A close of a page busy in its own navigation may leave the window standing while its page
  // left it, refusing every command, with no word from the browser. Looked at for a few
  // seconds after the kept close, until the page's own navigation is done. A page that starts
  // a navigation and stays busy in its script is refused the same commands until the script
  // ends: only a page refused at every look for longer than that is lost.
  static constexpr auto kWatch = std::chrono::seconds(6);
  static constexpr auto kEvery = std::chrono::milliseconds(250);
  static constexpr auto kLostAfter = std::chrono::seconds(8);
  // A thread of its own: the dialogue's workers stay free for the next close.
  (void)app.spawn("kept-window-watch", [&app, &state, shared](std::stop_token stop) {
    const auto until = std::chrono::steady_clock::now() + kWatch;
    bool refused = false;  // at every look since refused_since
    auto refused_since = until;
    while (!stop.stop_requested()) {
      const auto now = std::chrono::steady_clock::now();
      if (!refused && now >= until) return;
      const auto main = app.get_window("main");
      if (!main || main->gone()) return;
      if (!main->page_lost()) {
        refused = false;
      } else if (!refused) {
        refused = true;
        refused_since = now;
      } else if (now - refused_since >= kLostAfter) {
        (void)app.post_to_ui([&app, &state, shared] { replace_lost_main(app, state, *shared); });
        return;
      }
      std::this_thread::sleep_for(kEvery);
    }
  });
}

void CloseDialogue::replace_lost_main(webview::Application& app, ShellState& state, Shared& shared) {
  // A dialogue that runs meanwhile has the window in hand.
  if (app.ending() || shared.running.exchange(true)) return;
  const auto main = app.get_window("main");
  // Its browser stays for the window built again.
  app.hold_empty_browsers();
  if (main && !main->gone()) {
    note_browser_recovered(state.backend.active, "main", "Die Seite des Fensters antwortet nicht mehr.");
    remember_main_place(app, state);
    state.window_lost.store(true);
    // The last window's end waits for the dialogue, which still runs here.
    (void)main->destroy();
  }
  const bool restored = !app.get_window("main") && restore_main_window(app, state);
  app.let_go_of_empty_browsers();
  shared.running.store(false);
  if (!restored) on_window_closed(app, state, "main");
}

Result<BackupStatus> fetch_backup_status(const BackendInstance& instance) {
  ASSIGN_OR_RETURN(const auto body, backend_request(instance, "GET", kStatusPath, 3));
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(body);
  } catch (const nlohmann::json::parse_error& error) {
    return fail(std::string("Ungültiger Backupstatus: ") + error.what());
  }
  if (!value.is_object()) return BackupStatus{};
  const auto pending = value.find("pending");
  if (pending == value.end() || !pending->is_boolean() || !pending->get<bool>()) return BackupStatus{};
  const auto reason = value.find("pending_reason");
  if (reason == value.end() || !reason->is_string()) return BackupStatus{kDefaultBackupReason};
  return BackupStatus{reason->get<std::string>()};
}

Status request_backup_before_exit(const BackendInstance& instance) {
  return confirmed_post(instance, kBackupPath, 120, kBackupUnconfirmed);
}

Status request_backup_skip(const BackendInstance& instance) {
  return confirmed_post(instance, kSkipPath, 10, kSkipUnconfirmed);
}

bool confirm_backup_before_exit(const std::string& reason) {
  return platform::show_message_box(kBackupCaption, reason + kBackupQuestionTail,
                                    platform::kMbOkCancel | platform::kMbIconInformation) == platform::kIdOk;
}

bool ask_skip_backup() {
  return platform::show_message_box(kSkipCaption, kSkipQuestion, platform::kMbOkCancel | platform::kMbIconWarning) ==
         platform::kIdOk;
}

}  // namespace belvanto
