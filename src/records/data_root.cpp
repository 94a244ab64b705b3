#include "records/data_root.h"

#include <cstdint>

#include "platform/env.h"
#include "platform/fs.h"

namespace belvanto {

namespace fs = std::filesystem;

namespace {

constexpr const char* kIdMustStartWithM = "Mandanten-ID muss mit M beginnen";
constexpr const char* kIdInvalid = "Mandanten-ID ist ungueltig";
constexpr const char* kIdTooLarge = "Mandanten-ID ist zu gross";
constexpr const char* kRootUnreachable = "Mandantenroot ist nicht erreichbar";

}  // namespace

// The backend must receive the tenant home in plain drive-letter or UNC form.
std::string strip_extended_length_prefix(std::string_view text) {
  constexpr std::string_view kUncPrefix = "\\\\?\\UNC\\";
  constexpr std::string_view kPrefix = "\\\\?\\";
  if (text.substr(0, kUncPrefix.size()) == kUncPrefix) return "\\\\" + std::string(text.substr(kUncPrefix.size()));
  if (text.substr(0, kPrefix.size()) == kPrefix) return std::string(text.substr(kPrefix.size()));
  return std::string(text);
}

namespace {

bool is_directory_not_link(const fs::path& path) {
  const auto followed = platform::metadata_follow(path);
  if (!followed || followed->type != platform::EntryType::directory) return false;
  const auto itself = platform::metadata_nofollow(path);
  return itself && !itself->is_link;
}

bool is_present_file_not_link(const fs::path& path) {
  const auto followed = platform::metadata_follow(path);
  if (!followed || followed->type == platform::EntryType::directory) return false;
  const auto itself = platform::metadata_nofollow(path);
  return itself && !itself->is_link;
}

}  // namespace

fs::path machine_data_root() {
  // Used exactly as set: not trimmed, not checked for being absolute or present.
  const auto program_data = platform::env_get("PROGRAMDATA");
  const fs::path base = program_data ? fs::path(program_data->native) : platform::program_data_fallback();
  return base / kDataRootFolder;
}

Result<fs::path> tenant_folder_path(const fs::path& base, std::string_view id) {
  if (id.empty() || id.front() != 'M') return fail(kIdMustStartWithM);
  const std::string_view digits = id.substr(1);
  if (digits.empty()) return fail(kIdInvalid);
  for (const char c : digits) {
    if (c < '0' || c > '9') return fail(kIdInvalid);
  }
  if (digits.front() == '0') return fail(kIdInvalid);
  std::uint64_t number = 0;
  for (const char c : digits) {
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
    if (number > UINT32_MAX) return fail(kIdTooLarge);
  }
  const std::string folder = number == 1 ? std::string("Belvanto") : "Belvanto_M" + std::to_string(number);
  return base / folder;
}

Result<fs::path> tenant_root_path(std::string_view id) { return tenant_folder_path(machine_data_root(), id); }

Result<std::string> resolve_tenant_root(const fs::path& path) {
  // Which system error it was does not matter to the backend launch: the root is unusable.
  auto resolved = platform::final_path(path);
  if (!resolved) return fail(kRootUnreachable);
  return strip_extended_length_prefix(*resolved);
}

Status replace_file_atomically(const fs::path& replacement, const fs::path& target) {
  // One call only, chosen by whether the target can be reached; no fallback to the other, and
  // a replacement left behind after a failure stays for the caller to judge.
  const bool target_exists = platform::metadata_follow(target).has_value();
  const auto replaced = target_exists ? platform::replace_existing_file(replacement, target)
                                      : platform::move_file_replacing(replacement, target);
  if (!replaced) {
    return fail("Datei kann nicht atomar ersetzt werden (Win32 " + std::to_string(replaced.error().code) + ")");
  }
  return ok();
}

bool coordination_installed() {
  const fs::path folder = machine_data_root() / kCoordinationFolder;
  return is_directory_not_link(folder) && is_present_file_not_link(folder / kCoordinationLockFile) &&
         is_present_file_not_link(folder / kWritersLockFile);
}

}  // namespace belvanto
