#include "tenant_creation/journal_writer.h"

#include <iterator>
#include <utility>

#include "platform/file_io.h"
#include "platform/file_write.h"
#include "platform/fs.h"
#include "records/data_root.h"
#include "tenant_creation/creation_journal.h"
#include "tenant_creation/protected_write.h"

namespace belvanto {

namespace {

constexpr const char* kWriterPreparedUnreadable = "Anlagejournal-Vorbereitung ist nicht lesbar";
constexpr const char* kWriterPreparedInvalid = "Anlagejournal-Vorbereitung ist ungueltig";
constexpr const char* kWriterPreparedConflict = "Widerspruechliche Anlagejournal-Vorbereitung";
constexpr const char* kOutdatedNotRemoved = "Ueberholte Journal-Vorbereitung kann nicht bereinigt werden";
constexpr const char* kLaterStateKept = "Geschuetzte Tempdatei widerspricht dem Vorgang";
constexpr const char* kWriterJournalInvalid = "Anlagejournal ist ungueltig";

}  // namespace

Status load_prepared_journal(const std::filesystem::path& coordination_dir, const Journal& journal) {
  const auto prepared = coordination_dir / platform::path_from_utf8(prepared_journal_name(journal.operation_id));
  auto file = platform::read_regular_file(prepared, kJournalMaxBytes, platform::LinkRule::refuse);
  if (file) {
    if (file->outcome != platform::ReadOutcome::read) return fail(kWriterPreparedInvalid);
    // A prepared journal that fails the check is a write that stopped halfway; the protected
    // write below deletes and rewrites it.
    if (const auto found = check_creation_journal(file->bytes)) {
      if (found->id != journal.id || found->operation_id != journal.operation_id) return fail(kWriterPreparedConflict);
      // A valid later state is never overwritten with an earlier one.
      if (creation_phase_name(found->phase) > creation_phase_name(journal.phase)) return fail(kLaterStateKept);
      if (creation_phase_name(found->phase) < creation_phase_name(journal.phase) &&
          !platform::remove_file(prepared)) {
        return fail(kOutdatedNotRemoved);
      }
    }
  } else if (!platform::is_not_found(file.error().code)) {
    return fail(kWriterPreparedUnreadable);
  }
  const auto bytes = write_tenant_create_journal(journal);
  if (!bytes) return fail(kWriterJournalInvalid);
  // Each phase written is a step of its own for the crash tests.
  constexpr std::pair<CrashStep, CrashStep> kSteps[] = {
      {CrashStep::journal_reserved_temp, CrashStep::journal_reserved_replace},
      {CrashStep::journal_root_created_temp, CrashStep::journal_root_created_replace},
      {CrashStep::journal_db_initialized_temp, CrashStep::journal_db_initialized_replace},
      {CrashStep::journal_ready_temp, CrashStep::journal_ready_replace},
  };
  const auto rank = creation_phase_name(journal.phase);
  const auto [after_temp, after_replace] =
      rank < std::size(kSteps) ? kSteps[rank] : std::pair{CrashStep::none, CrashStep::none};
  return write_protected_file(coordination_dir, kJournalFile, journal.operation_id, *bytes, LeftTemp::rewrite,
                              after_temp, after_replace);
}

}  // namespace belvanto
