#pragma once
// The tenant-creation journal as the unprivileged side reads it: the journal file in the
// coordination folder, a prepared journal that an interrupted write left beside it, and the
// checks every journal record must pass.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "records/records.h"

namespace belvanto {

// A prepared journal: "." + the journal file name + "." + operation id + ".tmp".
inline constexpr std::string_view kPreparedJournalPrefix = ".tenant-create.pending.json.";
inline constexpr std::string_view kPreparedJournalSuffix = ".tmp";
inline constexpr const char* kTenantCreateMarkerFile = ".tenant-create.v1.json";
inline constexpr std::size_t kJournalMaxBytes = 4096;

std::string prepared_journal_name(std::string_view operation_id);

// Names that count as a prepared journal in the coordination folder: the prefix, the suffix and
// at least 32 characters in all.
bool is_prepared_journal_name(std::string_view name);

// The rank of a phase: "reserved" 0, "root_created" 1, "db_initialized" 2, "ready" 3, any
// other text 255.
std::uint8_t creation_phase_name(std::string_view phase);

// One journal record (journal, prepared journal or marker) read and checked;
// "Anlagejournal ist ungueltig" for every failure.
Result<Journal> check_creation_journal(std::string_view bytes);

// The current creation state in the coordination folder: the record, nothing when no creation
// is pending, or an error text. Reads only.
Result<std::optional<Journal>> load_creation_journal(const std::filesystem::path& coordination_dir);

// The record's compact JSON form: the four members in field order, no whitespace, no final
// line break; equal records give equal bytes. "Anlagejournal ist ungueltig" when a value is
// not plain ASCII that needs no escape.
Result<std::string> write_tenant_create_journal(const Journal& journal);

// For the elevated steps, under the exclusive coordination lock: deletes every prepared journal
// whose bytes fail the record check (a write that stopped before its flush ended; the readers
// ignore it). Folders, links and oversized files are left for the readers to refuse. Result:
// how many were deleted.
Result<int> discard_broken_prepared_journals(const std::filesystem::path& coordination_dir);

// The tenant id of the pending creation under the data root, nothing when none is pending, or
// an error text. Reads only.
Result<std::optional<std::string>> open_coordination_dir(const std::filesystem::path& data_root);

}  // namespace belvanto
