#include <cstdint>

#include "common/text.h"
#include "context/launch_values.h"
#include "platform/file_write.h"
#include "records/data_root.h"
#include "tenant_display/tenant_display.h"

namespace belvanto {

namespace {

constexpr const char* kNotSerialisable = "Mandantenanzeige kann nicht serialisiert werden";
constexpr const char* kNotCreated = "Mandantenanzeige kann nicht angelegt werden";
constexpr const char* kNotWritten = "Mandantenanzeige kann nicht geschrieben werden";
constexpr const char* kNotSaved = "Mandantenanzeige kann nicht gespeichert werden: ";
constexpr const char* kReadBackDiffers = "Gespeicherte Mandantenanzeige weicht ab";

constexpr const char* kTempPrefix = ".tenant-display-";
constexpr const char* kTempSuffix = ".tmp";

// A JSON string with only the escapes JSON requires; the text must be UTF-8.
bool append_json_string(std::string& out, std::string_view text) {
  if (!is_valid_utf8(text)) return false;
  static constexpr char kDigits[] = "0123456789abcdef";
  out.push_back('"');
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (byte < 0x20) {
      out += "\\u00";
      out.push_back(kDigits[byte >> 4]);
      out.push_back(kDigits[byte & 0x0F]);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return true;
}

// Saves through the temporary file; the caller removes that file after any failure here.
Result<Tenant> write_and_replace(const std::filesystem::path& folder, const std::filesystem::path& target,
                                 const std::filesystem::path& temp, const std::string& json, const Tenant& listed,
                                 std::string_view name, const std::string& color) {
  auto file = platform::create_new_file(temp);
  if (!file) return fail(kNotCreated);
  if (!file->write_all(json) || !file->flush()) return fail(kNotWritten);
  file->close();
  // The folder and the target are tested again after the write.
  TRY(tenant_display_file(folder));
  if (auto replaced = replace_file_atomically(temp, target); !replaced) return fail(kNotSaved + replaced.error().text);
  auto saved = read_tenant_display(folder, listed);
  TRY(saved);
  if (saved->name != name || saved->color != color) return fail(kReadBackDiffers);
  return saved;
}

}  // namespace

Result<std::string> write_tenant_display_json(const Display& display) {
  std::string out = "{";
  const std::pair<const char*, const std::string*> fields[] = {
      {"schema", &display.schema}, {"id", &display.id}, {"name", &display.name}, {"color", &display.color}};
  bool first = true;
  for (const auto& [key, value] : fields) {
    if (!first) out.push_back(',');
    first = false;
    append_json_string(out, key);
    out.push_back(':');
    if (!append_json_string(out, *value)) return fail(kNotSerialisable);
  }
  out.push_back('}');
  return out;
}

Result<Tenant> save_tenant_display(const Tenant& listed, std::string_view name, std::string_view color) {
  ASSIGN_OR_RETURN(const auto folder, tenant_folder_path(machine_data_root(), listed.id));
  TRY(validate_tenant_display(name, color));
  ASSIGN_OR_RETURN(const auto target, tenant_display_file(folder));

  const std::string upper_color = ascii_upper(color);
  const Display display{kDisplaySchema, listed.id, std::string(name), upper_color};
  ASSIGN_OR_RETURN(const auto json, write_tenant_display_json(display));

  ASSIGN_OR_RETURN(const auto random, random_id_bytes());
  const auto temp = folder / (std::string(kTempPrefix) + hex_upper(random) + kTempSuffix);

  auto saved = write_and_replace(folder, target, temp, json, listed, name, upper_color);
  if (!saved) {
    // After a replacement the name is gone and this removal fails harmlessly.
    (void)platform::remove_file(temp);
  }
  return saved;
}

}  // namespace belvanto
