#pragma once
// Writing a new state of the tenant-creation journal.
#include <filesystem>

#include "common/result.h"
#include "records/records.h"

namespace belvanto {

// Makes the record the new content of the journal file: an outdated prepared journal of its
// operation is deleted first, then the record is written through the protected write (which
// takes over a prepared journal of the same bytes). Runs only in the elevated steps under the
// exclusive coordination lock.
Status load_prepared_journal(const std::filesystem::path& coordination_dir, const Journal& journal);

}  // namespace belvanto
