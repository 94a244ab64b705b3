#pragma once
// Log files: opened for appending, created when missing, while other programs may read, write
// and delete them. Each write of a line through write_all (platform/handle.h) lands at the
// end of the file as one piece.
#include <filesystem>

#include "platform/error.h"
#include "platform/handle.h"

namespace belvanto::platform {

Result<OwnedHandle> open_for_append(const std::filesystem::path& path);

}  // namespace belvanto::platform
