#pragma once
// A new tenant's folder, built under a staging name of its creation operation, given its rights
// and renamed to its final name as the last step, with the creation marker that proves whose
// it is.
#include <filesystem>
#include <string>

#include "common/result.h"
#include "records/records.h"

namespace belvanto {

// ".Belvanto_<id>.<operation id>.pending" in the data root.
std::filesystem::path staging_folder_path(const std::filesystem::path& data_root, const Journal& journal);

// Creates, protects and activates the tenant root with its marker, continuing whatever an
// earlier call of the same operation left; verifies only when the root exists already.
Status prepare_tenant_root(const std::filesystem::path& data_root, const Journal& journal);

// The tenant root is a real folder without links directly inside, and its marker names this
// tenant and operation. Changes nothing.
Status verify_tenant_root_marker(const std::filesystem::path& data_root, const Journal& journal);

}  // namespace belvanto
