#pragma once
// Downloads of tenant pages: only downloads from the running tenant's app origin go ahead, and
// only to a path the user chose in the save-as dialog, which starts in the folder the backend
// suggests for invoice PDFs. The engine fetches and writes the bytes through the transport.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "records/backend_state.h"
#include "webview/app_handle.h"
#include "webview/window.h"

namespace belvanto {

inline constexpr const char* kDefaultDownloadName = "Belvanto-Rechnung.pdf";
inline constexpr std::size_t kFolderHintMaxBytes = 1024;
// The box that tells the user a download did not reach the place chosen in the dialog.
inline constexpr const char* kDownloadFailureCaption = "Belvanto – Download";
inline constexpr const char* kDownloadFailureIntro = "Die Datei konnte nicht gespeichert werden:";

// The save-as dialog's settings for one kind of file, chosen by the destination's extension.
struct SaveFileType {
  const char* filter_name;
  const char* pattern;
  const char* dialog_title;
  const char* default_extension;  // nullptr: none
};

const SaveFileType& save_file_type(std::string_view destination);

// "/einstellungen/ordner-speichern-intern".
std::string save_folder_hint_path();
// The member "dir" when it is a text.
std::optional<std::string> read_folder_hint_dir(const nlohmann::json& answer);
// The backend's JSON answer to path, asked with the instance's token; nothing on any failure.
std::optional<nlohmann::json> fetch_download_folder(std::string_view path, const BackendInstance& instance);

// True lets the download go on (to the path the user chose), false cancels it.
bool handle_download(webview::DownloadEvent& event, const std::optional<BackendInstance>& instance);
// The box's text for a finished download that failed: the path the user chose and the reason.
std::string download_failure_text(const webview::DownloadEvent& event);
// The download handler of tenant windows and popups, for the running backend's instance. A save
// the user chose that then fails is told in a box, shown off the UI thread.
bool on_download_requested(webview::AppHandle& app, ActiveInstance& active, webview::DownloadEvent& event);

}  // namespace belvanto
