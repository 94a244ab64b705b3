#pragma once
// File-system services in the terms the shell needs: metadata with and without following
// links, the final path of an entry, whole-file reading and atomic replacement.
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace belvanto::platform {

enum class EntryType { file, directory, other };

struct Metadata {
  EntryType type = EntryType::other;
  // Only from the look-up that does not follow links: the entry is a symbolic link or a
  // junction (a reparse point that stands for another name). Its type is then other.
  bool is_link = false;
};

Result<Metadata> metadata_follow(const std::filesystem::path& path);
Result<Metadata> metadata_nofollow(const std::filesystem::path& path);

// The entry's final path with every link resolved, as the system reports it (on Windows
// with the extended-length prefix), converted to UTF-8 (unpaired surrogates become U+FFFD).
Result<std::string> final_path(const std::filesystem::path& path);

Result<std::string> read_file(const std::filesystem::path& path);

// Replaces an existing target with the replacement file (ReplaceFileW on Windows).
Status replace_existing_file(const std::filesystem::path& replacement, const std::filesystem::path& target);
// Moves the replacement onto the target, replacing it, written through (MoveFileExW).
Status move_file_replacing(const std::filesystem::path& replacement, const std::filesystem::path& target);
// Moves a file to a target that may lie on another volume. Without replace_existing it fails
// with ERROR_FILE_EXISTS / ERROR_ALREADY_EXISTS when anything has the target's name, also when
// that entry appears meanwhile (MoveFileExW without the replace flag; renameat2 with
// RENAME_NOREPLACE, or a copy created exclusively).
Status move_file_to(const std::filesystem::path& from, const std::filesystem::path& to, bool replace_existing);

// Whether the current user counts as administrator (root on Linux).
bool is_administrator();

// The machine-wide data folder used when PROGRAMDATA is not set: "C:/ProgramData" on Windows
// (with a forward slash, as the shell has always written it), "/var/lib" on Linux.
std::filesystem::path program_data_fallback();

// The running program's own path.
std::filesystem::path executable_path();

std::filesystem::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace belvanto::platform
