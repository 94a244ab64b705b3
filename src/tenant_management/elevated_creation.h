#pragma once
// The privileged steps of a tenant creation, each run by an elevated copy of the shell: the
// prepare step (journal reserved, tenant folder built) and the publish step (database checked,
// tenant listed, journal finished). Both can be run again after any interruption.
#include <filesystem>
#include <string>

#include "common/result.h"
#include "records/records.h"

namespace belvanto {

// The data root of the elevated copy: the system's own data folder joined with "Norvane",
// never taken from the caller's environment.
std::filesystem::path elevated_data_root();

// 32 upper-case hexadecimal digits of 16 random bytes.
Result<std::string> new_operation_id();

Status run_tenant_create_prepare();
Status run_tenant_create_publish();

Status advance_tenant_creation_journal(const std::filesystem::path& data_root);
Status commit_tenant_creation_step(const std::filesystem::path& data_root);
Status finish_tenant_creation(const std::filesystem::path& tenant_folder, const std::filesystem::path& data_root,
                              const std::filesystem::path& coordination_dir, Journal& journal);

}  // namespace belvanto
