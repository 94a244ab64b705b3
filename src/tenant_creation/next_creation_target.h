#pragma once
// Which tenant a creation would create next, or which interrupted creation it would resume.
#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"
#include "records/records.h"

namespace belvanto {

struct CreationTarget {
  std::string id;
  bool resume = false;  // a pending journal names this tenant
  bool operator==(const CreationTarget&) const = default;
};

// The target, none (the next tenant's folder exists already without a journal), or an error
// text when the registry and the pending journal do not fit together. Reads only.
Result<std::optional<CreationTarget>> next_creation_target(const std::filesystem::path& data_root,
                                                           const Registry& registry);

}  // namespace belvanto
