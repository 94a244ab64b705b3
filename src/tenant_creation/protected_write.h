#pragma once
// The machine-wide state files: written so that a reader sees the old or the complete new
// content, with restrictive access rights (only administrators and the system may change them,
// every user may read them).
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"
#include "tenant_creation/crash_steps.h"

namespace belvanto {

inline constexpr const char* kAclNotSet = "ACL konnte nicht gesetzt werden";

// What a write does with a regular temporary file of its own operation that holds other bytes.
enum class LeftTemp {
  refuse,   // "Geschuetzte Tempdatei widerspricht dem Vorgang"
  rewrite,  // deleted and written anew: for the owner of the operation under its exclusive lock,
            // since a temporary file is only ever committed after it was flushed whole
};

// Replaces folder/file_name with content through the temporary file
// "." + file_name + "." + operation_id + ".tmp", which a later attempt of the same operation
// takes over when it holds exactly this content. The crash steps mark the temporary file
// written and the replace done for the crash tests of a test build.
Status write_protected_file(const std::filesystem::path& folder, std::string_view file_name,
                            std::string_view operation_id, std::string_view content,
                            LeftTemp left = LeftTemp::refuse, CrashStep after_temp = CrashStep::none,
                            CrashStep after_replace = CrashStep::none);

// Local System and Administrators full control, Users read, nothing inherited.
Status apply_restrictive_acl(const std::filesystem::path& path);

}  // namespace belvanto
