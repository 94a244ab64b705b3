#pragma once
// The machine-wide data root, tenant ids and their folders, and atomic file replacement.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace belvanto {

inline constexpr const char* kDataRootFolder = "Norvane";
inline constexpr const char* kCoordinationFolder = "MultiMandant";
inline constexpr const char* kRegistryFile = "mandanten.v1.json";
inline constexpr const char* kJournalFile = "tenant-create.pending.json";
inline constexpr const char* kCoordinationLockFile = "coordination.lock";
inline constexpr const char* kWritersLockFile = "writers.lock";

// PROGRAMDATA joined with "Norvane"; without the variable "C:/ProgramData" on Windows and
// "/var/lib" on Linux. Neither created nor looked at.
std::filesystem::path machine_data_root();

// base joined with "Belvanto" (M1) or "Belvanto_M<n>", or the id check's error text.
Result<std::filesystem::path> tenant_folder_path(const std::filesystem::path& base, std::string_view id);
Result<std::filesystem::path> tenant_root_path(std::string_view id);

// The canonical tenant home (links followed, no extended-length prefix), or
// "Mandantenroot ist nicht erreichbar".
Result<std::string> resolve_tenant_root(const std::filesystem::path& path);

// A final path in plain drive-letter or UNC form: a leading \\?\UNC\ becomes \\, a leading \\?\ is dropped.
std::string strip_extended_length_prefix(std::string_view final_path);

// "Datei kann nicht atomar ersetzt werden (Win32 <code>)" on failure.
Status replace_file_atomically(const std::filesystem::path& replacement, const std::filesystem::path& target);

bool coordination_installed();

}  // namespace belvanto
