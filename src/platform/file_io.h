#pragma once
// Folders and entry sizes as the coordination folder needs them (new files: file_write.h).
#include <cstdint>
#include <filesystem>

#include "platform/error.h"

namespace belvanto::platform {

// One folder; its parent must exist.
SysResult<void> create_folder(const std::filesystem::path& path);

// The size of the entry itself, without following a link.
SysResult<std::uint64_t> size_nofollow(const std::filesystem::path& path);

}  // namespace belvanto::platform
