/*
 * Carries out the two elevated steps of a tenant creation against one data root, each under the
 * exclusive coordination lock that take_coordination holds until the step returns. The prepare
 * step loads the journal or starts a new one, stores it, builds the tenant folder and moves a
 * rank-0 journal to "root_created". The publish step checks the folder's database and key under
 * the tenant's backend lock, adds the tenant to the registry if it is not listed yet, stores the
 * journal as "ready" and then deletes it. Each phase is stored before the action that follows it,
 * so a rerun after an interruption picks up from the stored journal.
 */
#include "tenant_management/elevated_creation.h"

#include <array>
#include <cstdint>

#include "platform/creation_fs.h"
#include "platform/file_io.h"
#include "platform/file_write.h"
#include "platform/fs.h"
#include "platform/random.h"
#include "records/data_root.h"
#include "tenant_creation/crash_steps.h"
#include "tenant_creation/creation_journal.h"
#include "tenant_creation/journal_writer.h"
#include "tenant_creation/next_creation_target.h"
#include "tenant_creation/protected_write.h"
#include "tenant_creation/tenant_root.h"
#include "tenant_management/file_lock_guard.h"
#include "tenant_management/installation_coordination.h"
#include "tenant_management/registry_writer.h"

namespace belvanto {

namespace {

constexpr const char* kElevationRandomUnavailable = "Windows-Zufallsquelle ist nicht verfuegbar";
constexpr const char* kNoTarget = "Kein weiterer Mandant kann reserviert werden: der Ordner des naechsten Mandanten "
                                  "existiert bereits";
constexpr const char* kUnexpectedPhase = "Anlagejournal hat unerwartete Phase";
constexpr const char* kJournalMissing = "Anlagejournal fehlt";
constexpr const char* kDbOrKeyMissing = "Mandanten-Datenbank oder Schluessel fehlt";
constexpr const char* kDbOrKeyInvalid = "Mandanten-Datenbank oder Schluessel ist ungueltig";
constexpr const char* kDbUnreadable = "Mandanten-Datenbank ist nicht lesbar";
constexpr const char* kDbPlain = "Mandanten-Datenbank ist nicht verschluesselt";
constexpr const char* kDbEmpty = "Mandanten-Datenbank ist nicht initialisiert; Vorgang kann erneut gestartet werden";
constexpr const char* kJournalNotRemoved = "Fertiges Anlagejournal kann nicht bereinigt werden";

// The explicit length keeps the terminating NUL inside the 16 compared bytes; built from the
// literal alone, the view would stop after 15 characters.
constexpr std::string_view kPlainSqliteHeader{"SQLite format 3\0", 16};

// A file that is absent or whose size cannot be read counts as missing. A link, anything other
// than a regular file, or a zero-length file counts as invalid.
Status check_data_file(const std::filesystem::path& path) {
  const auto meta = platform::metadata_nofollow(path);
  if (!meta) return fail(kDbOrKeyMissing);
  if (meta->is_link || meta->type != platform::EntryType::file) return fail(kDbOrKeyInvalid);
  const auto size = platform::size_nofollow(path);
  if (!size) return fail(kDbOrKeyMissing);
  if (*size == 0) return fail(kDbOrKeyInvalid);
  return ok();
}

// The database's first 16 bytes, and only they are read: neither the plain header nor all
// zeros (a run that lost its writes to a power failure leaves the file's length with nothing
// in it, and an encrypted database begins with its random salt).
Status check_database_head(const std::filesystem::path& db) {
  const auto file = platform::read_regular_file_head(db, kPlainSqliteHeader.size(), platform::LinkRule::refuse);
  if (!file || file->outcome != platform::ReadOutcome::read) return fail(kDbUnreadable);
  const std::string& head = file->bytes;
  // A read that ended early, such as a 10-byte file, is reported as unreadable and is not
  // compared.
  if (head.size() < kPlainSqliteHeader.size()) return fail(kDbUnreadable);
  if (head == kPlainSqliteHeader) return fail(kDbPlain);
  // find_first_not_of finds no position only when all 16 bytes are zero.
  if (head.find_first_not_of('\0') == std::string::npos) return fail(kDbEmpty);
  return ok();
}

// The lock is moved in, so it stays held for as long as a step keeps this value, and it is
// released when the step returns.
struct Coordination {
  std::filesystem::path dir;
  FileLockGuard lock;
};

// The coordination folder prepared, its lock held exclusively, and the half-written prepared
// journals of an interrupted write cleared away.
Result<Coordination> take_coordination(const std::filesystem::path& data_root) {
  ASSIGN_OR_RETURN(auto dir, ensure_installation_coordination(data_root));
  ASSIGN_OR_RETURN(auto lock, acquire_installation_lock(dir / kCoordinationLockFile, true));
  TRY(discard_broken_prepared_journals(dir));
  return Coordination{std::move(dir), std::move(lock)};
}

}  // namespace

std::filesystem::path elevated_data_root() { return platform::known_program_data() / kDataRootFolder; }

Result<std::string> new_operation_id() {
  std::array<std::uint8_t, 16> bytes{};
  if (!platform::system_random(bytes)) return fail(kElevationRandomUnavailable);
  constexpr char kDigits[] = "0123456789ABCDEF";
  std::string id;
  // Each byte becomes two digits, high nibble first: 0xA7 gives 'A' (10) then '7', so 16 bytes
  // give 32 characters.
  for (const auto b : bytes) {
    id.push_back(kDigits[b >> 4]);
    id.push_back(kDigits[b & 0x0f]);
  }
  return id;
}

Status advance_tenant_creation_journal(const std::filesystem::path& data_root) {
  ASSIGN_OR_RETURN(auto coordination, take_coordination(data_root));
  const auto& dir = coordination.dir;
  ASSIGN_OR_RETURN(const auto registry, ensure_tenant_registry(data_root, dir));
  // The target is looked up even when a journal already exists, so with no free target folder the
  // step fails before the journal is read.
  ASSIGN_OR_RETURN(const auto target, next_creation_target(data_root, registry));
  if (!target) return fail(kNoTarget);
  ASSIGN_OR_RETURN(auto loaded, load_creation_journal(dir));
  Journal journal;
  if (loaded) {
    journal = std::move(*loaded);
  } else {
    // Only a fresh creation checks that the list can still take the new tenant.
    TRY(registry_with_new_tenant(registry, (target)->id));
    ASSIGN_OR_RETURN(auto operation, new_operation_id());
    journal = Journal{kJournalSchema, (target)->id, operation, "reserved"};
  }
  // A rank of 3 ends the step with success and writes nothing. Any rank above 3 is refused.
  const auto rank = creation_phase_name(journal.phase);
  if (rank == 3) return ok();
  if (rank > 3) return fail(kUnexpectedPhase);
  // The journal is stored before the folder is built, so an interruption inside
  // prepare_tenant_root leaves a journal that names this target and operation for the rerun.
  if (auto written = load_prepared_journal(dir, journal); !written) return written;
  if (auto root = prepare_tenant_root(data_root, journal); !root) return root;
  // Only rank 0 moves on to "root_created"; a journal at rank 1 or 2 is stored again with its
  // phase unchanged.
  if (rank == 0) journal.phase = "root_created";
  return load_prepared_journal(dir, journal);
}

Status commit_tenant_creation_step(const std::filesystem::path& data_root) {
  ASSIGN_OR_RETURN(auto coordination, take_coordination(data_root));
  const auto& dir = coordination.dir;
  ASSIGN_OR_RETURN(auto loaded, load_creation_journal(dir));
  if (!loaded) return fail(kJournalMissing);
  Journal journal = std::move(*loaded);
  ASSIGN_OR_RETURN(const auto registry, ensure_tenant_registry(data_root, dir));
  // Called only for its failure; the target it returns is not used.
  TRY(next_creation_target(data_root, registry));
  if (auto verified = verify_tenant_root_marker(data_root, journal); !verified) return verified;
  ASSIGN_OR_RETURN(const auto folder, tenant_folder_path(data_root, journal.id));
  return finish_tenant_creation(folder, data_root, dir, journal);
}

Status finish_tenant_creation(const std::filesystem::path& tenant_folder, const std::filesystem::path& data_root,
                              const std::filesystem::path& coordination_dir, Journal& journal) {
  // Held exclusively until this function returns, so the file checks and the registry update all
  // happen while the tenant's backend lock is held here.
  ASSIGN_OR_RETURN(auto backend_lock, acquire_installation_lock(tenant_folder / "Locks" / "backend.lock", true));
  const auto db = tenant_folder / "DB" / "belvanto.db";
  if (auto checked = check_data_file(db); !checked) return checked;
  if (auto checked = check_data_file(tenant_folder / "Security" / "database-key.dpapi"); !checked) return checked;
  if (auto head = check_database_head(db); !head) return head;

  ASSIGN_OR_RETURN(const auto registry, ensure_tenant_registry(data_root, coordination_dir));
  bool listed = false;
  // Matched by id. A tenant that an earlier, interrupted run already listed goes straight to
  // "ready" without a second registry write.
  for (const auto& tenant : registry.tenants) listed = listed || tenant.id == journal.id;
  if (!listed) {
    // The journal records the checked data first; a list that cannot take the tenant then
    // stops the step with the registry as it was.
    journal.phase = "db_initialized";
    if (auto written = load_prepared_journal(coordination_dir, journal); !written) return written;
    ASSIGN_OR_RETURN(const auto bytes, registry_with_new_tenant(registry, journal.id));
    if (auto written = write_protected_file(coordination_dir, kRegistryFile, journal.operation_id, bytes,
                                            LeftTemp::rewrite, CrashStep::registry_temp, CrashStep::registry_replace);
        !written) {
      return written;
    }
  }
  journal.phase = "ready";
  if (auto written = load_prepared_journal(coordination_dir, journal); !written) return written;
  // Removing the journal is the last action. If it fails, the journal stays at "ready" and an
  // error is returned; a rerun finds the tenant listed and tries the removal again.
  if (!platform::remove_file(coordination_dir / kJournalFile)) return fail(kJournalNotRemoved);
  crash_after(CrashStep::journal_removed);
  return ok();
}

// Both entry points always use the root from elevated_data_root, never one given by a caller.
Status run_tenant_create_prepare() { return advance_tenant_creation_journal(elevated_data_root()); }
Status run_tenant_create_publish() { return commit_tenant_creation_step(elevated_data_root()); }

}  // namespace belvanto
