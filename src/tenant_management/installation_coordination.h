#pragma once
// The coordination folder "MultiMandant" under the data root: created when missing, checked
// when present, and given its access rights on every run.
#include <filesystem>

#include "common/result.h"

namespace belvanto {

// The coordination folder's path, or the first failing step's text. Leaves whatever it did
// before a failure in place; rewrites nothing that exists; takes no lock.
Result<std::filesystem::path> ensure_installation_coordination(const std::filesystem::path& data_root);

}  // namespace belvanto
