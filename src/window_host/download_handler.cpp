/*
 * Vets the web view's download events for tenant windows. on_download_requested lets finished
 * events pass, queuing an error box for failed ones, and hands requested ones with the active
 * instance to handle_download. handle_download cancels downloads from outside the running tenant's
 * app origin and asks the backend for a start folder when the destination is a PDF. It then shows
 * a save-as dialog whose title, filters and default extension come from save_file_type. The user's
 * choice replaces the destination, and cancelling the dialog cancels the download.
 */
#include "window_host/download_handler.h"

#include <filesystem>

#include "backend_supervision/backend_http.h"
#include "common/text.h"
#include "instance_control/running_backend.h"
#include "platform/fs.h"
#include "platform/message_box.h"
#include "platform/save_dialog.h"
#include "web_transport/app_origin.h"

namespace belvanto {

namespace {

// save_file_type searches these in order; each default_extension is lower case without a dot,
// which is the form extension_of returns.
constexpr SaveFileType kFileTypes[] = {
    {"PDF-Dokument", "*.pdf", "PDF speichern unter", "pdf"},
    {"Textdatei", "*.txt", "Textdatei speichern unter", "txt"},
    {"ZIP-Archiv", "*.zip", "ZIP-Archiv speichern unter", "zip"},
    {"Datenbankdatei", "*.db", "Datenbankdatei speichern unter", "db"},
};
// The fallback for unmatched or invalid destinations. Its null default_extension leaves the dialog
// without one, and its filter is also offered second beside every other type.
constexpr SaveFileType kAnyFile{"Alle Dateien", "*.*", "Datei speichern unter", nullptr};

// The extension of the path's last component, without the dot, folded to ASCII lower case.
std::string extension_of(std::string_view destination) {
  // For "a/Rechnung.PDF" the extension is ".PDF", substr(1) cuts the dot and the result is "pdf".
  // Without an extension, substr(0) keeps the empty text.
  const auto name = platform::path_from_utf8(destination).filename();
  return ascii_lower(platform::path_to_utf8(name.extension()).substr(name.has_extension() ? 1 : 0));
}

// No hint when the fetch fails, when dir is missing or not text, when it is empty, or when it is
// longer than kFolderHintMaxBytes (1025 bytes is refused, 1024 is kept).
std::optional<std::string> folder_hint(std::string_view rest_of_url, const BackendInstance& instance) {
  std::string path = save_folder_hint_path();
  // An invoice route adds its id, so 42 gives the query "?rechnung_id=42".
  if (const auto invoice = match_invoice_pdf_route(rest_of_url)) path += "?rechnung_id=" + std::to_string(*invoice);
  const auto answer = fetch_download_folder(path, instance);
  if (!answer) return std::nullopt;
  auto dir = read_folder_hint_dir(*answer);
  if (!dir || dir->empty() || dir->size() > kFolderHintMaxBytes) return std::nullopt;
  return dir;
}

}  // namespace

const SaveFileType& save_file_type(std::string_view destination) {
  // This is checked before any path conversion, so a non-UTF-8 destination always gets the
  // all-files type.
  if (!is_valid_utf8(destination)) return kAnyFile;
  const std::string extension = extension_of(destination);
  for (const auto& type : kFileTypes) {
    if (extension == type.default_extension) return type;
  }
  return kAnyFile;
}

std::string save_folder_hint_path() { return "/einstellungen/ordner-speichern-intern"; }

std::optional<std::string> read_folder_hint_dir(const nlohmann::json& answer) {
  if (!answer.is_object()) return std::nullopt;
  const auto dir = answer.find("dir");
  if (dir == answer.end() || !dir->is_string()) return std::nullopt;
  return dir->get<std::string>();
}

std::optional<nlohmann::json> fetch_download_folder(std::string_view path, const BackendInstance& instance) {
  auto answer = backend_get_json(instance, path);
  if (!answer) return std::nullopt;
  return std::move(*answer);
}

bool handle_download(webview::DownloadEvent& event, const std::optional<BackendInstance>& instance) {
  if (event.kind != webview::DownloadEventKind::requested) return true;
  if (!instance) return false;
  const auto rest = strip_app_origin(event.url, instance->tenant_id);
  if (!rest) return false;

  std::optional<std::string> hint;
  if (extension_of(event.destination) == "pdf") hint = folder_hint(*rest, *instance);

  const auto name = platform::path_from_utf8(event.destination).filename();
  // An empty file name, as for an empty destination, falls back to kDefaultDownloadName.
  const std::filesystem::path file_name = name.empty() ? platform::path_from_utf8(kDefaultDownloadName) : name;
  const std::filesystem::path proposed = hint ? platform::path_from_utf8(*hint) / file_name : file_name;

  const SaveFileType& type = save_file_type(event.destination);
  platform::SaveDialogRequest request;
  request.title = type.dialog_title;
  request.file_name = platform::path_to_utf8(proposed);
  request.initial_folder = hint;
  // The matched type's filter comes first; for kAnyFile the same filter appears twice.
  request.filters = {{type.filter_name, type.pattern}, {kAnyFile.filter_name, kAnyFile.pattern}};
  if (type.default_extension != nullptr) request.default_extension = type.default_extension;
  const auto chosen = platform::show_save_dialog(request);
  if (!chosen || chosen->empty()) return false;
  event.destination = *chosen;
  // The dialog asked before it let the user choose a file that exists.
  event.replace_confirmed = true;
  return true;
}

std::string download_failure_text(const webview::DownloadEvent& event) {
  return std::string(kDownloadFailureIntro) + "\n" + event.destination + "\n\n" + event.failure;
}

bool on_download_requested(webview::AppHandle& app, ActiveInstance& active, webview::DownloadEvent& event) {
  if (event.kind == webview::DownloadEventKind::finished) {
    if (!event.success) {
      // Not while the application ends: then the box would hold up its end.
      (void)app.run_off_ui([text = download_failure_text(event)](std::stop_token) {
        (void)platform::show_message_box(kDownloadFailureCaption, text, platform::kMbOk | platform::kMbIconError);
      });
    }
    return true;
  }
  auto instance = active_instance(active);
  return handle_download(event, instance ? std::optional<BackendInstance>(std::move(*instance)) : std::nullopt);
}

}  // namespace belvanto
