/*
 * Reads, checks and writes the creation journal, a small record of schema, tenant id, operation id
 * and phase kept in the coordination folder under the data root. A creation may also leave
 * prepared journals named after its operation id. load_creation_journal combines the committed
 * journal with its own prepared one and refuses files of other operations. open_coordination_dir
 * uses it to yield the id of the tenant under creation. discard_broken_prepared_journals deletes
 * prepared files whose content fails the check.
 */
#include "tenant_creation/creation_journal.h"

#include <system_error>
#include <vector>

#include "platform/file_io.h"
#include "platform/file_write.h"
#include "platform/fs.h"
#include "records/data_root.h"

namespace belvanto {

namespace {

constexpr const char* kCoordinationDirInvalid = "Mandanten-Koordinationsverzeichnis ist ungueltig";
constexpr const char* kJournalUnreadable = "Anlagejournal ist nicht lesbar";
constexpr const char* kJournalInvalid = "Anlagejournal ist ungueltig";
constexpr const char* kListingUnreadable = "Anlagejournal-Verzeichnis ist nicht lesbar";
constexpr const char* kPreparedConflict = "Widerspruechliche Anlagejournal-Vorbereitung";
constexpr const char* kPreparedUnreadable = "Anlagejournal-Vorbereitung ist nicht lesbar";
constexpr const char* kPreparedInvalid = "Anlagejournal-Vorbereitung ist ungueltig";
constexpr const char* kPreparedForeign = "Anlagejournal-Vorbereitung gehoert nicht zum Vorgang";
constexpr const char* kBrokenPreparedNotRemoved = "Abgebrochene Journal-Vorbereitung kann nicht bereinigt werden";

// Operation ids are 32 uppercase hex digits. A well-formed prepared name has exactly
// kPreparedNameLength characters, while any name of at least kPreparedNameMinLength with the right
// prefix and suffix is recognised as prepared, so malformed ones are caught rather than ignored.
constexpr std::size_t kOperationIdLength = 32;
constexpr std::size_t kPreparedNameLength = 64;
constexpr std::size_t kPreparedNameMinLength = 32;

// Empty text passes, so callers check the length separately.
bool is_upper_hex(std::string_view text) {
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// What a read without following links found in place of a small record file.
enum class SmallFile { present, not_found, unreadable, invalid };

struct SmallRead {
  SmallFile state = SmallFile::not_found;
  std::string bytes;
};

// A link, folder, pipe, device or a file above the limit is no journal: invalid, never waited on.
SmallRead read_small_file(const std::filesystem::path& path) {
  auto file = platform::read_regular_file(path, kJournalMaxBytes, platform::LinkRule::refuse);
  // A missing file is told apart from a read error, so a missing journal can mean "none" while an
  // unreadable one fails.
  if (!file) return {platform::is_not_found(file.error().code) ? SmallFile::not_found : SmallFile::unreadable, {}};
  if (file->outcome != platform::ReadOutcome::read) return {SmallFile::invalid, {}};
  return {SmallFile::present, std::move(file->bytes)};
}

struct Entry {
  std::string name;  // as text
  std::filesystem::path path;
};

// The entries of the folder, in listing order, or nothing when the listing fails.
std::optional<std::vector<Entry>> list_entries(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::vector<Entry> entries;
  // A failure during the listing makes the whole listing fail rather than return a partial one.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    entries.push_back({platform::path_to_utf8(it->path().filename()), it->path()});
  }
  if (ec) return std::nullopt;
  return entries;
}

// Callers pass only names that passed is_prepared_journal_name.
std::string_view prepared_operation_part(std::string_view name) {
  return name.substr(kPreparedJournalPrefix.size(),
                     name.size() - kPreparedJournalPrefix.size() - kPreparedJournalSuffix.size());
}

// A prepared journal read whole and checked, or nothing when no file has its name. A file
// whose bytes fail the check counts as absent: a prepared journal is only ever committed after
// it was flushed whole, so such a file is a write that stopped halfway and never counted.
Result<std::optional<Journal>> read_prepared(const std::filesystem::path& path) {
  const auto file = read_small_file(path);
  switch (file.state) {
    case SmallFile::not_found: return std::optional<Journal>();
    case SmallFile::unreadable: return fail(kPreparedUnreadable);
    case SmallFile::invalid: return fail(kPreparedInvalid);
    case SmallFile::present: break;
  }
  auto record = check_creation_journal(file.bytes);
  if (!record) return std::optional<Journal>();
  return std::optional<Journal>(std::move(*record));
}

// No journal file: at most one prepared journal, and only one of its own operation, counts.
Result<std::optional<Journal>> load_without_journal(const std::filesystem::path& dir) {
  const auto entries = list_entries(dir);
  if (!entries) return fail(kListingUnreadable);
  std::optional<Journal> taken;
  for (const auto& [name, path] : *entries) {
    if (!is_prepared_journal_name(name)) continue;
    const std::string_view operation = prepared_operation_part(name);
    // For example, a recognised name of the wrong length, or one with a lowercase hex digit in its
    // operation part, fails the whole load instead of being skipped.
    if (name.size() != kPreparedNameLength || !is_upper_hex(operation)) return fail(kPreparedConflict);
    ASSIGN_OR_RETURN(auto record, read_prepared(path));
    // Half written, or gone since the listing: nothing of it is left to take.
    if (!record) continue;
    // A second valid prepared journal fails the load rather than one of the two being chosen.
    if (taken) return fail(kPreparedConflict);
    // The operation id inside the file must match the one in its name.
    if ((record)->operation_id != operation) return fail(kPreparedForeign);
    taken = std::move(record);
  }
  return taken;
}

}  // namespace

std::string prepared_journal_name(std::string_view operation_id) {
  return std::string(kPreparedJournalPrefix) + std::string(operation_id) + std::string(kPreparedJournalSuffix);
}

bool is_prepared_journal_name(std::string_view name) {
  return name.size() >= kPreparedNameMinLength && name.starts_with(kPreparedJournalPrefix) &&
         name.ends_with(kPreparedJournalSuffix);
}

// Maps each phase to its position so phases can be compared, and 255 marks an unknown phase.
std::uint8_t creation_phase_name(std::string_view phase) {
  if (phase == "reserved") return 0;
  if (phase == "root_created") return 1;
  if (phase == "db_initialized") return 2;
  if (phase == "ready") return 3;
  return 255;
}

Result<Journal> check_creation_journal(std::string_view bytes) {
  auto record = parse_tenant_create_journal(bytes);
  if (!record) return fail(kJournalInvalid);
  if (record->schema != kJournalSchema) return fail(kJournalInvalid);
  // The id must form a valid tenant folder path, checked against the root ".", and may not be M1.
  if (!tenant_folder_path(".", record->id) || record->id == "M1") return fail(kJournalInvalid);
  if (record->operation_id.size() != kOperationIdLength || !is_upper_hex(record->operation_id)) {
    return fail(kJournalInvalid);
  }
  if (creation_phase_name(record->phase) == 255) return fail(kJournalInvalid);
  return record;
}

Result<std::optional<Journal>> load_creation_journal(const std::filesystem::path& coordination_dir) {
  const auto journal_path = coordination_dir / kJournalFile;
  const auto file = read_small_file(journal_path);
  switch (file.state) {
    // With no committed journal, the result is a lone prepared journal if one exists, or none.
    case SmallFile::not_found: return load_without_journal(coordination_dir);
    case SmallFile::unreadable: return fail(kJournalUnreadable);
    case SmallFile::invalid: return fail(kJournalInvalid);
    case SmallFile::present: break;
  }
  ASSIGN_OR_RETURN(auto journal, check_creation_journal(file.bytes));

  const auto entries = list_entries(coordination_dir);
  if (!entries) return fail(kListingUnreadable);
  // Once a committed journal exists, a prepared name of any other operation is a conflict,
  // whatever its content.
  for (const auto& [name, path] : *entries) {
    if (is_prepared_journal_name(name) && prepared_operation_part(name) != journal.operation_id) {
      return fail(kPreparedConflict);
    }
  }

  auto prepared = read_prepared(coordination_dir / prepared_journal_name(journal.operation_id));
  TRY(prepared);
  if (!*prepared) return std::optional<Journal>(std::move(journal));
  if ((*prepared)->id != journal.id || (*prepared)->operation_id != journal.operation_id) {
    return fail(kPreparedConflict);
  }
  // The prepared record wins only when its phase is strictly further. For example, committed
  // root_created (1) with prepared db_initialized (2) yields the prepared record, and prepared
  // reserved (0) yields the committed one.
  if (creation_phase_name((*prepared)->phase) > creation_phase_name(journal.phase)) return prepared;
  return std::optional<Journal>(std::move(journal));
}

Result<std::string> write_tenant_create_journal(const Journal& journal) {
  // All four values are plain ASCII by their checks; anything else cannot be written unescaped.
  for (const std::string* value : {&journal.schema, &journal.id, &journal.operation_id, &journal.phase}) {
    for (const char c : *value) {
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e || c == '"' || c == '\\') {
        return fail(kJournalInvalid);
      }
    }
  }
  return "{\"schema\":\"" + journal.schema + "\",\"id\":\"" + journal.id + "\",\"operation_id\":\"" +
         journal.operation_id + "\",\"phase\":\"" + journal.phase + "\"}";
}

Result<int> discard_broken_prepared_journals(const std::filesystem::path& coordination_dir) {
  const auto entries = list_entries(coordination_dir);
  if (!entries) return fail(kListingUnreadable);
  int removed = 0;
  for (const auto& [name, path] : *entries) {
    if (!is_prepared_journal_name(name)) continue;
    const auto file = read_small_file(path);
    // Only files that were read whole and then fail the check are removed. Missing, unreadable or
    // invalid entries and valid prepared journals stay.
    if (file.state != SmallFile::present || check_creation_journal(file.bytes)) continue;
    // The first failed removal ends the call with an error, and files removed before it stay
    // removed.
    if (!platform::remove_file(path)) return fail(kBrokenPreparedNotRemoved);
    ++removed;
  }
  return removed;
}

Result<std::optional<std::string>> open_coordination_dir(const std::filesystem::path& data_root) {
  const auto dir = data_root / kCoordinationFolder;
  // Metadata is read without following links, so a link in place of the folder is refused rather
  // than followed.
  const auto meta = platform::metadata_nofollow(dir);
  if (!meta) {
    // A missing folder yields no id.
    if (platform::is_not_found(meta.error().code)) return std::optional<std::string>();
    return fail(kCoordinationDirInvalid);
  }
  if (meta->is_link || meta->type != platform::EntryType::directory) return fail(kCoordinationDirInvalid);
  ASSIGN_OR_RETURN(const auto journal, load_creation_journal(dir));
  // No journal, or only half-written prepared ones, also yields no id.
  if (!journal) return std::optional<std::string>();
  return std::optional<std::string>((journal)->id);
}

}  // namespace belvanto
