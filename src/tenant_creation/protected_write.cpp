#include "tenant_creation/protected_write.h"

#include "platform/access_rights.h"
#include "platform/file_io.h"
#include "platform/file_write.h"
#include "platform/fs.h"
#include "records/data_root.h"

namespace belvanto {

namespace {

constexpr const char* kTempNotCreated = "Geschuetzte Tempdatei kann nicht angelegt werden";
constexpr const char* kTempNotWritten = "Geschuetzte Tempdatei kann nicht geschrieben werden";
constexpr const char* kTempUnreadable = "Geschuetzte Tempdatei ist nicht lesbar";
constexpr const char* kTempContradicts = "Geschuetzte Tempdatei widerspricht dem Vorgang";
constexpr const char* kTempNotRemoved = "Abgebrochene Tempdatei kann nicht bereinigt werden";
constexpr const char* kTargetUnreadable = "Geschuetzte Datei kann nicht gelesen werden";
constexpr const char* kTargetDiffers = "Geschuetzte Datei stimmt nach Commit nicht ueberein";

Status write_new_temp(const std::filesystem::path& temp, std::string_view content) {
  auto file = platform::create_new_file(temp);
  if (!file) return fail(kTempNotCreated);
  if (!file->write_all(content) || !file->flush()) return fail(kTempNotWritten);
  return ok();
}

// A temporary file left by an earlier attempt of the same operation is used only when it holds
// exactly the content of this one.
Status check_left_temp(const std::filesystem::path& temp, std::string_view content, LeftTemp left) {
  const auto meta = platform::metadata_nofollow(temp);
  if (!meta) return fail(kTempUnreadable);
  if (meta->is_link || meta->type != platform::EntryType::file) return fail(kTempContradicts);
  const auto size = platform::size_nofollow(temp);
  if (!size) return fail(kTempUnreadable);
  bool same = *size == content.size();
  if (same) {
    const auto found = platform::read_regular_file(temp, content.size(), platform::LinkRule::refuse);
    if (!found) return fail(kTempUnreadable);
    same = found->outcome == platform::ReadOutcome::read && found->bytes == content;
  }
  if (same) return ok();
  if (left == LeftTemp::refuse) return fail(kTempContradicts);
  if (!platform::remove_file(temp)) return fail(kTempNotRemoved);
  return write_new_temp(temp, content);
}

}  // namespace

Status apply_restrictive_acl(const std::filesystem::path& path) {
  if (!platform::apply_restrictive_rights(path)) return fail(kAclNotSet);
  return ok();
}

Status write_protected_file(const std::filesystem::path& folder, std::string_view file_name,
                            std::string_view operation_id, std::string_view content, LeftTemp left,
                            CrashStep after_temp, CrashStep after_replace) {
  std::string temp_name = ".";
  temp_name += file_name;
  temp_name += ".";
  temp_name += operation_id;
  temp_name += ".tmp";
  const auto temp = folder / platform::path_from_utf8(temp_name);
  const auto target = folder / platform::path_from_utf8(file_name);

  // A dangling link counts as absent here; creating the file then fails on it.
  const Status prepared = platform::metadata_follow(temp) ? check_left_temp(temp, content, left) : write_new_temp(temp, content);
  if (!prepared) return prepared;
  if (auto acl = apply_restrictive_acl(temp); !acl) return acl;
  crash_after(after_temp);
  if (auto replaced = replace_file_atomically(temp, target); !replaced) return replaced;
  crash_after(after_replace);
  if (auto acl = apply_restrictive_acl(target); !acl) return acl;
  const auto written = platform::read_regular_file(target, content.size(), platform::LinkRule::follow);
  if (!written) return fail(kTargetUnreadable);
  if (written->outcome != platform::ReadOutcome::read || written->bytes != content) return fail(kTargetDiffers);
  return ok();
}

}  // namespace belvanto
