#pragma once
// A new tenant's folder, built under a staging name of its creation operation, given its rights
// and renamed to its final name as the last step, with the creation marker that proves whose
// it is.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"
#include "records/records.h"

namespace belvanto {

// ".Belvanto_<id>.<operation id>.pending" in the data root.
std::filesystem::path staging_folder_path(const std::filesystem::path& data_root, const Journal& journal);

// Whether a name in the data root is the folder "Belvanto_M<n>" of a tenant other than M1 or
// the staging folder ".Belvanto_M<n>.<operation id>.pending" of a creation. Letter case is
// ignored: the data root's file system finds these folders in any case.
bool is_created_tenant_folder_name(std::string_view name);

// Creates, protects and activates the tenant root with its marker, continuing whatever an
// earlier call of the same operation left; verifies only when the root exists already.
Status prepare_tenant_root(const std::filesystem::path& data_root, const Journal& journal);

// The tenant root is a real folder without links directly inside, and its marker names this
// tenant and operation. Changes nothing.
Status verify_tenant_root_marker(const std::filesystem::path& data_root, const Journal& journal);

}  // namespace belvanto
