#include "tenant_display/tenant_display.h"

#include "common/text.h"
#include "platform/file_io.h"
#include "platform/fs.h"
#include "records/data_root.h"

namespace belvanto {

namespace {

constexpr const char* kNameInvalid = "Mandantenname muss 1 bis 80 Zeichen ohne Steuerzeichen enthalten";
constexpr const char* kColorInvalid = "Mandantenfarbe muss ein sechsstelliger HEX-Wert sein";
constexpr const char* kFolderUnreachable = "Mandanten-Datenordner ist nicht erreichbar";
constexpr const char* kFolderInvalid = "Mandanten-Datenordner ist ungueltig";
constexpr const char* kFileUnreachable = "Mandantenanzeige-Datei ist nicht erreichbar";
constexpr const char* kFileInvalid = "Mandantenanzeige-Datei ist ungueltig";
constexpr const char* kFileUnreadable = "Mandantenanzeige kann nicht gelesen werden";
constexpr const char* kFileTooLarge = "Mandantenanzeige-Datei ist zu gross";
constexpr const char* kFileForeign = "Mandantenanzeige-Datei passt nicht zum Mandanten";

constexpr std::size_t kNameMaxCharacters = 80;

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool name_is_valid(std::string_view name) {
  if (trim_unicode_whitespace(name).size() != name.size()) return false;
  // Characters are Unicode scalar values; text that is not UTF-8 decodes to nothing.
  const std::u32string characters = utf8_to_u32(name);
  if (characters.empty() || characters.size() > kNameMaxCharacters) return false;
  for (const char32_t c : characters) {
    if (is_control(c)) return false;
  }
  return true;
}

}  // namespace

Status validate_tenant_display(std::string_view name, std::string_view color) {
  if (!name_is_valid(name)) return fail(kNameInvalid);
  if (!is_hex_color(color)) return fail(kColorInvalid);
  return ok();
}

Result<std::filesystem::path> tenant_display_file(const std::filesystem::path& tenant_folder) {
  const auto folder = platform::metadata_nofollow(tenant_folder);
  if (!folder) return fail(kFolderUnreachable);
  if (folder->type != platform::EntryType::directory || folder->is_link) return fail(kFolderInvalid);
  auto file_path = tenant_folder / kDisplayFile;
  const auto file = platform::metadata_nofollow(file_path);
  if (!file) {
    if (platform::is_not_found(file.error().code)) return file_path;
    return fail(kFileUnreachable);
  }
  if (file->type == platform::EntryType::directory || file->is_link) return fail(kFileInvalid);
  return file_path;
}

Result<Tenant> read_tenant_display(const std::filesystem::path& tenant_folder, const Tenant& listed) {
  ASSIGN_OR_RETURN(const auto path, tenant_display_file(tenant_folder));
  // Every user can write the tenant folder: what lies there may be a pipe, a device or a file
  // of any size, swapped in after the check above.
  const auto file = platform::read_regular_file(path, kDisplayMaxBytes, platform::LinkRule::refuse);
  if (!file) {
    if (platform::is_not_found(file.error().code)) return listed;
    return fail(kFileUnreadable);
  }
  if (file->outcome == platform::ReadOutcome::not_regular) return fail(kFileInvalid);
  if (file->outcome == platform::ReadOutcome::too_large) return fail(kFileTooLarge);
  return tenant_display_from_bytes(file->bytes, listed);
}

Result<Tenant> tenant_display_from_bytes(std::string_view bytes, const Tenant& listed) {
  const auto display = parse_tenant_display(bytes);
  if (!display) return fail(kFileInvalid);
  if (display->schema != kDisplaySchema || display->id != listed.id) return fail(kFileForeign);
  TRY(validate_tenant_display(display->name, display->color));
  return Tenant{listed.id, display->name, ascii_upper(display->color), listed.logo};
}

Result<Tenant> load_tenant_display(const Tenant& listed) {
  ASSIGN_OR_RETURN(const auto folder, tenant_folder_path(machine_data_root(), listed.id));
  return read_tenant_display(folder, listed);
}

}  // namespace belvanto
