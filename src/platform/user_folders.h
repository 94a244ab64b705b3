#pragma once
// Folders of the current user: the roaming application-data folder (the known folder
// RoamingAppData on Windows; $XDG_DATA_HOME, else ~/.local/share on Linux).
#include <filesystem>

#include "platform/error.h"

namespace belvanto::platform {

Result<std::filesystem::path> roaming_app_data_folder();

}  // namespace belvanto::platform
