// The download handler against the stand-in backend: which downloads reach the save-as dialog,
// which folder hint the backend is asked for and when it is used, and what the dialog is given.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend_double_fixture.h"
#include "platform/test_hooks.h"
#include "support/ports.h"
#include "window_host/download_handler.h"

namespace belvanto::test {
namespace {

using nlohmann::json;
// The tenant M1 app origin that the dialog cases put in front of their paths. The refused test
// spells out variants of it: another tenant, a longer host, and a blob: URL wrapped around it.
constexpr const char* kOrigin = "https://m1.belvanto-shell.invalid";
// The path the hook reports as the user's choice. Each dialog case expects event.destination to be
// replaced by it and replace_confirmed to be set.
constexpr const char* kChosen = "/gewaehlt/datei";

// One row per download. The engine's proposal and the double's hint answer go in, and the case
// states the request the double should log and the exact SaveDialogRequest the hook should
// receive.
struct DialogCase {
  const char* name;
  const char* path;         // after the app origin
  const char* destination;  // what the engine proposes
  std::optional<std::string> hint_body;  // the backend's answer; nothing: {"dir": <home>}
  bool unreachable;                      // the backend's port is closed
  // Checked through the first character at the end of the test. A non-empty path is expected in
  // the log only when the backend is reachable.
  const char* hint_request;              // the path asked of the backend; "" none
  bool hint_used;                        // the answer's "dir" is the initial folder
  // When the hint is used, the expected name is this joined under the hint's folder. Otherwise it
  // is compared as it stands.
  const char* file_name;                 // given to the dialog, after the folder when one is used
  const char* title;
  std::vector<std::pair<std::string, std::string>> filters;
  std::optional<std::string> default_extension;
};

// Filters for PDF downloads. The cases with ".PDF" and ".pdf" destinations both expect these, so
// the extension match ignores case while the proposed name keeps its own spelling.
const std::vector<std::pair<std::string, std::string>> kPdfFilters = {{"PDF-Dokument", "*.pdf"}, {"Alle Dateien", "*.*"}};
// Filters for downloads with no known type, such as no extension at all or no file name.
const std::vector<std::pair<std::string, std::string>> kAnyFilters = {{"Alle Dateien", "*.*"}, {"Alle Dateien", "*.*"}};
// A "dir" of this length is requested but not used as the initial folder, as the HintTooLong case
// expects.
const std::string kLongDir = "/" + std::string(1024, 'a');  // 1025 bytes

// Collects the request paths from the double's log, one JSON object per line. A line that fails to
// parse comes back as a discarded value (parse without exceptions), fails is_object, and is
// skipped. Only requests the double marked token_ok count, so a hint asked without the instance
// token never shows up as asked.
std::vector<std::string> logged_paths(const std::filesystem::path& log) {
  std::vector<std::string> paths;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    const auto value = json::parse(line, nullptr, false);
    if (value.is_object() && value.contains("path") && value.value("token_ok", false)) paths.push_back(value["path"]);
  }
  return paths;
}

// The hook lambda captures the test's local `shown` vector. Clearing it in TearDown keeps a later
// download from calling into a vector that no longer exists.
class DownloadDialog : public testing::TestWithParam<DialogCase> {
 protected:
  void TearDown() override { platform::set_save_dialog_hook({}); }
};

TEST_P(DownloadDialog, ShowsWhatTheDownloadAndTheHintCallFor) {
  const DialogCase& c = GetParam();
  TempDir dir;
  // The folder the double answers with when no hint body is configured. The expected folder below
  // falls back to it.
  const std::string home = platform::path_to_utf8(dir / "home");
  EnvChanges extra;
  if (c.hint_body) extra.push_back({"BELVANTO_DOUBLE_FOLDER_HINT", *c.hint_body});
  auto running = start_double(dir, extra);
  ASSERT_TRUE(running.has_value());
  BackendInstance instance = running->instance;
  // Only the copy of the instance handed to handle_download gets a closed port. The double itself
  // keeps running, so its log can show that no hint request arrived.
  if (c.unreachable) instance.port = reserved_port();

  std::vector<platform::SaveDialogRequest> shown;
  // Records every request the handler builds and accepts the dialog by returning kChosen.
  platform::set_save_dialog_hook([&](const platform::SaveDialogRequest& request) {
    shown.push_back(request);
    return std::optional<std::string>(kChosen);
  });
  webview::DownloadEvent event;
  event.url = std::string(kOrigin) + c.path;
  event.destination = c.destination;
  ASSERT_TRUE(handle_download(event, instance));
  EXPECT_EQ(event.destination, kChosen);
  EXPECT_TRUE(event.replace_confirmed);

  ASSERT_EQ(shown.size(), 1u);
  const auto& request = shown[0];
  // A used hint is the answer's "dir": the case's own, or the double's home by default.
  const std::string folder = !c.hint_used ? std::string() : c.hint_body ? json::parse(*c.hint_body)["dir"].get<std::string>() : home;
  EXPECT_EQ(request.initial_folder, c.hint_used ? std::optional<std::string>(folder) : std::nullopt);
  // For Invoice the expected name is "/ablage/rechnungen" joined with "Rechnung-42.PDF" through
  // the platform path type, so the separator is the platform's own.
  EXPECT_EQ(request.file_name, c.hint_used ? platform::path_to_utf8(platform::path_from_utf8(folder) / c.file_name)
                                           : std::string(c.file_name));
  EXPECT_EQ(request.title, c.title);
  std::vector<std::pair<std::string, std::string>> filters;
  for (const auto& filter : request.filters) filters.emplace_back(filter.name, filter.pattern);
  EXPECT_EQ(filters, c.filters);
  EXPECT_EQ(request.default_extension, c.default_extension);

  // The hint is asked of the backend, with the token, exactly when the case says.
  running->child.kill();
  const auto paths = logged_paths(running->log);
  std::vector<std::string> hints;
  for (const auto& path : paths) {
    // Only paths under /einstellungen/ are hint requests. Any other logged request is ignored
    // here.
    if (path.starts_with("/einstellungen/")) hints.push_back(path);
  }
  // Example: Zip has "" and expects no hint request. BackendUnreachable names a path but expects
  // none, because the connection never reaches the double.
  EXPECT_EQ(hints, *c.hint_request && !c.unreachable ? std::vector<std::string>{c.hint_request} : std::vector<std::string>{});
}

// The rows show the following. An invoice path /rechnungen/<id>/pdf asks with rechnung_id=<id>.
// Another PDF asks without a query. Zip, text, db and extensionless downloads ask nothing. A
// destination ending in "/" falls back to a fixed PDF name with the generic filters and no hint
// request. A hint that is too long, empty, not a string or not JSON is asked but left unused.
INSTANTIATE_TEST_SUITE_P(
    Cases, DownloadDialog,
    testing::Values(
        DialogCase{"Invoice", "/rechnungen/42/pdf", "/heim/Downloads/Rechnung-42.PDF", R"({"dir":"/ablage/rechnungen"})",
                   false, "/einstellungen/ordner-speichern-intern?rechnung_id=42", true, "Rechnung-42.PDF",
                   "PDF speichern unter", kPdfFilters, "pdf"},
        DialogCase{"OtherPdf", "/export/liste?jahr=2026", "/heim/Downloads/liste.pdf", std::nullopt, false,
                   "/einstellungen/ordner-speichern-intern", true, "liste.pdf", "PDF speichern unter", kPdfFilters, "pdf"},
        DialogCase{"Zip", "/export/archiv", "/heim/Downloads/archiv.zip", std::nullopt, false, "", false, "archiv.zip",
                   "ZIP-Archiv speichern unter", {{"ZIP-Archiv", "*.zip"}, {"Alle Dateien", "*.*"}}, "zip"},
        DialogCase{"Text", "/export/notiz", "/heim/Downloads/notiz.TXT", std::nullopt, false, "", false, "notiz.TXT",
                   "Textdatei speichern unter", {{"Textdatei", "*.txt"}, {"Alle Dateien", "*.*"}}, "txt"},
        DialogCase{"Database", "/backup", "/heim/Downloads/mandant.db", std::nullopt, false, "", false, "mandant.db",
                   "Datenbankdatei speichern unter", {{"Datenbankdatei", "*.db"}, {"Alle Dateien", "*.*"}}, "db"},
        DialogCase{"NoExtension", "/export/roh", "/heim/Downloads/roh", std::nullopt, false, "", false, "roh",
                   "Datei speichern unter", kAnyFilters, std::nullopt},
        DialogCase{"NoFileName", "/rechnungen/7/pdf", "/heim/Downloads/", std::nullopt, false, "", false,
                   "Belvanto-Rechnung.pdf", "Datei speichern unter", kAnyFilters, std::nullopt},
        DialogCase{"HintTooLong", "/rechnungen/5/pdf", "/h/Rechnung-5.pdf", json({{"dir", kLongDir}}).dump(), false,
                   "/einstellungen/ordner-speichern-intern?rechnung_id=5", false, "Rechnung-5.pdf", "PDF speichern unter",
                   kPdfFilters, "pdf"},
        DialogCase{"HintEmpty", "/rechnungen/5/pdf", "/h/Rechnung-5.pdf", R"({"dir":""})", false,
                   "/einstellungen/ordner-speichern-intern?rechnung_id=5", false, "Rechnung-5.pdf", "PDF speichern unter",
                   kPdfFilters, "pdf"},
        DialogCase{"HintNumber", "/rechnungen/5/pdf", "/h/Rechnung-5.pdf", R"({"dir":42})", false,
                   "/einstellungen/ordner-speichern-intern?rechnung_id=5", false, "Rechnung-5.pdf", "PDF speichern unter",
                   kPdfFilters, "pdf"},
        DialogCase{"HintNotJson", "/rechnungen/5/pdf", "/h/Rechnung-5.pdf", "kein json", false,
                   "/einstellungen/ordner-speichern-intern?rechnung_id=5", false, "Rechnung-5.pdf", "PDF speichern unter",
                   kPdfFilters, "pdf"},
        DialogCase{"BackendUnreachable", "/rechnungen/5/pdf", "/h/Rechnung-5.pdf", std::nullopt, true,
                   "/einstellungen/ordner-speichern-intern?rechnung_id=5", false, "Rechnung-5.pdf", "PDF speichern unter",
                   kPdfFilters, "pdf"}),
    [](const testing::TestParamInfo<DialogCase>& info) { return std::string(info.param.name); });

// Downloads that never reach the dialog, and a dialog the user cancels.
TEST(DownloadRefused, OtherOriginsNoBackendAndACancelledDialogCancel) {
  // A made-up instance with no backend behind it. The refused URLs are turned away before any
  // backend is needed.
  BackendInstance instance{"M1", "/heim", "0123456789abcdef0123456789abcdef", "token", 1, 9};
  int shown = 0;
  // Flipped later so the same hook first accepts and then cancels the dialog.
  bool cancel = false;
  platform::set_save_dialog_hook([&](const platform::SaveDialogRequest&) {
    ++shown;
    return cancel ? std::optional<std::string>() : std::optional<std::string>("/gewaehlt/x.txt");
  });
  // Each URL fails one check: a data: URL, a blob: URL even of the own origin, another tenant, a
  // foreign host, the own host as the prefix of a longer host, and plain http to loopback. Each
  // one is refused and its destination left untouched.
  for (const std::string url : {"data:text/plain;base64,eA==", "blob:https://m1.belvanto-shell.invalid/7f0c1d2e",
                                "https://m2.belvanto-shell.invalid/export/x.zip", "https://example.org/x.zip",
                                "https://m1.belvanto-shell.invalid.example.org/x.zip", "http://127.0.0.1:9/x.zip"}) {
    webview::DownloadEvent event;
    event.url = url;
    event.destination = "/heim/Downloads/x.zip";
    EXPECT_FALSE(handle_download(event, instance)) << url;
    EXPECT_EQ(event.destination, "/heim/Downloads/x.zip") << url;
  }
  webview::DownloadEvent own;
  own.url = std::string(kOrigin) + "/export/x.zip";
  own.destination = "/heim/Downloads/x.zip";
  // The own origin without a backend instance is refused before the dialog, as the shown count of
  // 0 confirms.
  EXPECT_FALSE(handle_download(own, std::nullopt));
  EXPECT_EQ(shown, 0);

  cancel = true;
  // A cancelled dialog makes handle_download return false and leaves replace_confirmed unset,
  // though the dialog was shown once.
  EXPECT_FALSE(handle_download(own, instance));
  EXPECT_EQ(shown, 1);
  EXPECT_FALSE(own.replace_confirmed);

  // A finished download is only told; nothing is asked.
  webview::DownloadEvent finished;
  // For a finished event, handle_download returns true with no instance and even a data: URL, and
  // no dialog is opened.
  finished.kind = webview::DownloadEventKind::finished;
  finished.url = "data:text/plain;base64,eA==";
  EXPECT_TRUE(handle_download(finished, std::nullopt));
  EXPECT_EQ(shown, 1);
  // This test is not in the fixture, so it clears the hook itself; the lambda captures locals.
  platform::set_save_dialog_hook({});
}

}  // namespace
}  // namespace belvanto::test
