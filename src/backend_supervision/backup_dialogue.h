#pragma once
// The backup-before-exit dialogue of a held-back close of "main" or "selector", with the
// backend's backup calls.
#include <optional>
#include <string>

#include "common/result.h"
#include "records/backend_state.h"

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
bool backup_dialogue_allows_close(ActiveInstance& active);

}  // namespace belvanto
