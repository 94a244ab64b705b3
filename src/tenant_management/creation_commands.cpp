#include "tenant_management/creation_commands.h"

#include <algorithm>
#include <optional>

#include "platform/child_run.h"
#include "platform/creation_fs.h"
#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "records/data_root.h"
#include "tenant_creation/crash_steps.h"
#include "tenant_creation/creation_journal.h"
#include "tenant_management/file_lock_guard.h"

namespace belvanto {

namespace {

constexpr const char* kCoordinationNotPrepared = "Mandanten-Koordination wurde nicht vorbereitet";
constexpr const char* kCreationNotReleased = "Mandantenanlage ist in dieser Auswahl nicht freigegeben";
constexpr const char* kNoCreationTarget = "Es gibt kein Anlageziel fuer einen neuen Mandanten";
constexpr const char* kTargetChanged = "Anlageziel wurde geaendert; Auswahl neu starten";
constexpr const char* kTargetChangedShort = "Anlageziel wurde geaendert";
constexpr const char* kTargetChangedDuringPrepare = "Anlageziel wurde waehrend der Vorbereitung geaendert";
constexpr const char* kProgramPathMissing = "Desktop-Programmpfad fehlt";
constexpr const char* kProgramFolderMissing = "Desktop-Programmverzeichnis fehlt";
constexpr const char* kCreationBackendMissing = "Backend fuer Mandanten-Ersteinrichtung fehlt";
constexpr const char* kInitNotStarted = "Mandanten-Datenbankinitialisierung konnte nicht gestartet werden";
constexpr const char* kInitFailed =
    "Mandanten-Datenbankinitialisierung fehlgeschlagen; Vorgang kann erneut gestartet werden";
constexpr const char* kInitTimedOut =
    "Mandanten-Datenbankinitialisierung hat das Zeitlimit ueberschritten; Vorgang kann erneut gestartet werden";
constexpr const char* kNotYetVisible = "Mandant ist angelegt, aber noch nicht in der Auswahl sichtbar";
constexpr const char* kOtherCreationRunning =
    "Eine andere Mandantenanlage laeuft bereits; bitte nach deren Ende erneut versuchen";
constexpr const char* kElevatedRootDiffers =
    "Die Administrator-Schritte wuerden einen anderen Datenstamm bearbeiten, als diese Auswahl liest; es wird "
    "nichts gestartet";

// One folder in either spelling: resolved through the file system where it exists (its parent
// where only that does), else as written.
std::string folder_identity(const std::filesystem::path& folder) {
  if (const auto resolved = platform::final_path(folder)) return *resolved;
  if (const auto parent = platform::final_path(folder.parent_path())) {
    return *parent + "/" + platform::path_to_utf8(folder.filename());
  }
  return platform::path_to_utf8(folder.lexically_normal());
}

// This selector reads the data root that PROGRAMDATA names; an elevated copy works on the
// system's own. A step is asked for only when the two are one folder: otherwise the copy would
// change a root this selector never reads, and its checks would look at the other.
Status check_elevated_data_root() {
  const auto read = machine_data_root();
  const auto elevated = platform::elevated_program_data() / kDataRootFolder;
  if (folder_identity(read) == folder_identity(elevated)) return ok();
  return fail(std::string(kElevatedRootDiffers) + " (Auswahl: " + platform::path_to_utf8(read) +
              "; Administrator-Schritte: " + platform::path_to_utf8(elevated) + ")");
}

bool lists(const StartupView& view, const std::string& id) {
  return std::any_of(view.tenants.begin(), view.tenants.end(), [&](const Tenant& t) { return t.id == id; });
}

Status expect_pending(const std::string& target, const char* changed_text) {
  ASSIGN_OR_RETURN(const auto pending, open_coordination_dir(machine_data_root()));
  if (!pending || *pending != target) return fail(changed_text);
  return ok();
}

Status run_initialization(const std::string& target, std::chrono::milliseconds limit) {
  ASSIGN_OR_RETURN(const auto root, tenant_root_path(target));
  ASSIGN_OR_RETURN(const auto home, resolve_tenant_root(root));
  const auto program = platform::executable_path();
  if (program.empty()) return fail(kProgramPathMissing);
  if (!program.has_parent_path()) return fail(kProgramFolderMissing);
  const auto backend = program.parent_path() / platform::executable_file_name("belvanto-backend");
  const auto meta = platform::metadata_follow(backend);
  if (!meta || meta->type != platform::EntryType::file) return fail(kCreationBackendMissing);
  const platform::ChildRunRequest request{backend,
                                          {"--initialize-tenant"},
                                          {{"APP_ENV", "desktop"},
                                           {"BELVANTO_DESKTOP", "1"},
                                           {"BELVANTO_HOME", home},
                                           {"BELVANTO_TENANT_ID", target}}};
  const auto end = platform::run_child_and_wait(request, limit);
  crash_after(CrashStep::initialization_run);
  if (!end) return fail(kInitNotStarted);
  if (end->timed_out) return fail(kInitTimedOut);
  if (end->exit_code != 0) return fail(kInitFailed);
  return ok();
}

// "writers.lock" held exclusively while this process creates a tenant: a second selector
// cannot run the same creation's steps (and its initialisation) in the same tenant home.
Result<FileLockGuard> take_writers_lock() {
  auto lock = try_writers_lock(machine_data_root() / kCoordinationFolder / kWritersLockFile);
  if (!lock && lock.error().text == kLockWaitExceeded) return fail(kOtherCreationRunning);
  return lock;
}

// Whether the creation may hold "writers.lock" while the prepare step runs: only when the file
// holds its byte already. An empty one (the power went before its byte was on disk) is completed
// by the prepare step, and Windows refuses that write while any other handle holds the byte.
bool writers_lock_complete() {
  if (!coordination_installed()) return false;
  const auto size = platform::size_nofollow(machine_data_root() / kCoordinationFolder / kWritersLockFile);
  return size && *size != 0;
}

// The road from the prepare step to the publish step.
Status create_checked_target(const std::string& target, bool resume, const StartupDecision& checked,
                             const ElevatedRunner& elevated, std::chrono::milliseconds initialization_limit) {
  TRY(check_elevated_data_root());
  std::optional<FileLockGuard> writers;
  if (writers_lock_complete()) {
    ASSIGN_OR_RETURN(auto lock, take_writers_lock());
    writers.emplace(std::move(lock));
  }
  if (resume) {
    if (auto pending = expect_pending(target, kTargetChangedShort); !pending) return pending;
    if (lists(checked.view, target)) return elevated("--tenant-create-publish", "Mandanten-Journalabschluss");
  }
  if (auto prepared = elevated("--tenant-create-prepare", "Mandanten-Vorbereitung"); !prepared) return prepared;
  if (!writers) {
    // The prepare step made the coordination folder or gave the lock file its byte; from here
    // on the creation holds its lock.
    ASSIGN_OR_RETURN(auto lock, take_writers_lock());
    writers.emplace(std::move(lock));
  }
  if (auto pending = expect_pending(target, kTargetChangedDuringPrepare); !pending) return pending;
  if (auto initialised = run_initialization(target, initialization_limit); !initialised) return initialised;
  return elevated("--tenant-create-publish", "Mandanten-Freigabe");
}

}  // namespace

Status refresh_startup_selection(StartupSelection& selection) {
  StartupDecision fresh = decide_startup();
  const auto replaced = selection.with([&](StartupDecision& held) { held = std::move(fresh); });
  if (!replaced) return fail(kSelectionLockDamaged);
  return ok();
}

Result<nlohmann::json> prepare_tenant_coordination(StartupSelection& selection, const ElevatedRunner& elevated) {
  if (!coordination_installed()) {
    TRY(check_elevated_data_root());
    TRY(elevated("--prepare-coordination", "Mandanten-Koordination"));
  }
  if (!coordination_installed()) return fail(kCoordinationNotPrepared);
  TRY(refresh_startup_selection(selection));
  auto answer = selection.with([](StartupDecision& held) {
    const auto text_or_null = [](const std::optional<std::string>& t) {
      return t ? nlohmann::json(*t) : nlohmann::json(nullptr);
    };
    nlohmann::json object = nlohmann::json::object();
    object["target"] = text_or_null(held.view.refreshTarget);
    object["error"] = text_or_null(held.view.refreshError);
    return object;
  });
  if (!answer) return fail(kSelectionLockDamaged);
  return std::move(*answer);
}

Result<std::string> create_tenant(StartupSelection& selection, const ElevatedRunner& elevated,
                                  std::chrono::milliseconds initialization_limit) {
  struct Held {
    bool selection_required = false;
    std::optional<std::string> target;
    bool resume = false;
  };
  const auto held = selection.with([](StartupDecision& d) {
    return Held{d.view.selectionRequired, d.view.creationTarget, d.view.creationResume};
  });
  if (!held) return fail(kSelectionLockDamaged);
  if (!held->selection_required) return fail(kCreationNotReleased);
  if (!held->target) return fail(kNoCreationTarget);
  const std::string target = *held->target;

  const StartupDecision checked = decide_startup();
  if (checked.view.creationTarget != held->target || checked.view.creationResume != held->resume) {
    // The page holds an outdated picture; the fresh one lets the next request go on.
    (void)refresh_startup_selection(selection);
    return fail(kTargetChanged);
  }
  if (auto created = create_checked_target(target, held->resume, checked, elevated, initialization_limit);
      !created) {
    // Whatever the failed step left on disk is what the next request continues from.
    (void)refresh_startup_selection(selection);
    return fail(created.error());
  }

  StartupDecision fresh = decide_startup();
  if (!lists(fresh.view, target)) return fail(kNotYetVisible);
  const auto stored = selection.with([&](StartupDecision& d) { d = std::move(fresh); });
  if (!stored) return fail(kSelectionLockDamaged);
  return target;
}

}  // namespace belvanto
