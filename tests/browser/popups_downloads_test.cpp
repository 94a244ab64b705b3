// Popups and downloads of tenant pages with the built shell, the stand-in backend and a real
// headless browser as processes: a popup's requests go through the transport with the token,
// outside web and mail addresses go to the default browser and open no window, a download of
// the tenant's origin is saved where the save-as dialog says (starting in the backend's folder
// hint), and downloads of other origins never reach the dialog.
#include <gtest/gtest.h>

#include <algorithm>

#include "main_road_support.h"
#include "webview/base64.h"

namespace belvanto::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The chosen tenant's pages: the links they hand to the default browser, the invoices they fetch.
class TenantPages : public ChosenTenant {
 protected:
  // The bytes of the invoice as the page itself fetches them.
  std::string invoice_sha256(int id) {
    return shell.eval("main", "fetch('/rechnungen/" + std::to_string(id) +
                                  "/pdf').then(r => r.arrayBuffer()).then(b => crypto.subtle.digest('SHA-256', b))"
                                  ".then(d => Array.from(new Uint8Array(d), x => x.toString(16).padStart(2, '0')).join(''))");
  }
};

std::string sha256_of_file(ShellEnvironment& shell, const fs::path& file) {
  // The page hashes the bytes the same way; the file's bytes are handed to it as Base64.
  const std::string bytes = read_file(file);
  const std::string base64 = webview::base64_encode(bytes);
  return shell.eval("main", "crypto.subtle.digest('SHA-256', Uint8Array.from(atob(" + json(base64).dump() +
                                "), c => c.charCodeAt(0))).then(d => Array.from(new Uint8Array(d), x => "
                                "x.toString(16).padStart(2, '0')).join(''))");
}

// How a page of the tenant asks for a popup of its own pages.
struct PopupCase {
  const char* name;
  const char* script;  // run on /popup
  const char* href;    // what the popup shows, after the origin ("" for about:blank)
};

class TenantPopups : public TenantPages, public testing::WithParamInterface<PopupCase> {};

TEST_P(TenantPopups, ReachTheBackendThroughTheTransportAndCloseAtOnce) {
  const PopupCase& c = GetParam();
  Child child = start_tenant();
  open("/popup");
  const auto before = requests(request_log()).size();
  shell.eval("main", std::string(c.script) + "; 0");
  ASSERT_TRUE(wait_until([&] { return shell.window("local-popup-1").has_value(); }, 20s)) << child.errors();
  const std::string href = *c.href ? origin() + c.href : std::string("about:blank");
  ASSERT_TRUE(shell.eval_until("local-popup-1", "location.href === " + json(href).dump() +
                                                    " && document.readyState === 'complete'"));
  EXPECT_EQ(shell.window("local-popup-1")->value("title", std::string()), "Belvanto \u2013 M1");
  if (std::string(c.href) == "/popup-inhalt") {
    EXPECT_EQ(shell.eval("local-popup-1", "document.getElementById('popup-inhalt').textContent"), "im Popup");
  }
  // The popup's own requests went through the transport, with the token.
  EXPECT_EQ(shell.eval("local-popup-1", "fetch('/sitzung').then(r => r.json()).then(v => typeof v.session)"), "boolean");
  auto after = requests(request_log());
  after.erase(after.begin(), after.begin() + static_cast<long>(before));
  const bool fetched = std::any_of(after.begin(), after.end(), [](const json& r) { return r["path"] == "/sitzung"; });
  EXPECT_TRUE(fetched);
  for (const auto& request : after) EXPECT_EQ(request["token_ok"], true) << request.dump();

  // A window the popup asks for is denied: no further window opens, and the popup works on.
  SCOPED_TRACE("popup's own window");
  shell.eval("local-popup-1", "window.open('/popup-inhalt'); window.open('about:blank'); 0");
  EXPECT_EQ(shell.eval("local-popup-1", "new Promise(r => setTimeout(() => r(6 * 7), 300))"), 42);
  // The opener's next popup takes the next number: nothing was spent in between.
  SCOPED_TRACE("second popup");
  shell.eval("main", "window.open('/popup-inhalt'); 0");
  ASSERT_TRUE(wait_until([&] { return shell.window("local-popup-2").has_value(); }, 20s)) << child.errors();
  EXPECT_FALSE(shell.window("local-popup-3").has_value());

  // The user's close ends the popup at once; the tenant window stays.
  ASSERT_TRUE(request_close(shell, "local-popup-1"));
  EXPECT_TRUE(wait_until([&] { return !shell.window("local-popup-1").has_value(); }, 10s));
  EXPECT_TRUE(json_lines(box_log()).empty());
  EXPECT_EQ(shell.eval("main", "location.origin"), origin());
  EXPECT_TRUE(child.running());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TenantPopups,
    testing::Values(PopupCase{"WindowOpenWithSize", "document.getElementById('oeffnen').click()", "/popup-inhalt"},
                    PopupCase{"LinkWithTarget", "document.getElementById('neues-fenster').click()", "/popup-inhalt"},
                    PopupCase{"Blank", "document.getElementById('leer').click()", ""},
                    PopupCase{"FormWithTarget",
                              "(() => { const f = document.createElement('form'); f.method = 'post';"
                              " f.action = '/popup-inhalt'; f.target = '_blank'; document.body.append(f);"
                              " f.requestSubmit(); })()",
                              "/popup-inhalt"}),
    [](const testing::TestParamInfo<PopupCase>& info) { return std::string(info.param.name); });

TEST_F(TenantPages, OutsideWebAndMailAddressesGoToTheDefaultBrowserAndOpenNoWindow) {
  Child child = start_tenant();
  open("/popup");
  // Each asked for as a new window and as a link with a target, in this order.
  const std::vector<std::pair<std::string, bool>> asked = {
      {"https://example.org/rechnung?id=1", true},
      {"http://localhost:3000/", false},
      {"https://x.belvanto-shell.invalid/", false},
      {"http://127.0.0.1:8765/", false},
      {"ftp://example.org/datei", false},
      {"mailto:buchhaltung@example.org", true},
      {"http://example.net/", true},
  };
  std::vector<std::string> expected;
  for (const auto& [url, opens] : asked) {
    shell.eval("main", "window.open(" + json(url).dump() + "); 0");
    shell.eval("main", "(() => { const a = document.createElement('a'); a.href = " + json(url).dump() +
                           "; a.target = '_blank'; document.body.append(a); a.click(); return 0; })()");
    if (opens) expected.insert(expected.end(), {url, url});
  }
  // The last address is an opening one: once it arrived twice, every request before it was handled.
  ASSERT_TRUE(wait_until([&] { return opened_urls().size() >= expected.size(); }, 20s)) << joined(opened_urls());
  EXPECT_EQ(opened_urls(), expected);
  EXPECT_FALSE(shell.window("local-popup-1").has_value());
  EXPECT_EQ(shell.eval("main", "location.href"), origin() + "/popup");
  EXPECT_TRUE(child.running());
}

TEST_F(TenantPages, AnInvoiceIsSavedThroughTheDialogInTheHintedFolder) {
  fs::create_directories(hinted());
  shell.set("BELVANTO_DOUBLE_FOLDER_HINT", json({{"dir", hinted().string()}}).dump().c_str());
  shell.set("BELVANTO_TEST_SAVE_DIALOG", "accept");
  Child child = start_tenant();
  open("/rechnungen");
  const auto before = requests(request_log()).size();
  shell.eval("main", "document.getElementById('rechnung-42').click(); 0");
  const fs::path saved = hinted() / "Rechnung-42.pdf";
  ASSERT_TRUE(wait_until([&] { return fs::exists(saved); }, 20s)) << child.errors();
  EXPECT_EQ(sha256_of_file(shell, saved), invoice_sha256(42));

  const auto dialogs = json_lines(dialog_log());
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0], json({{"title", "PDF speichern unter"},
                              {"file_name", saved.string()},
                              {"initial_folder", hinted().string()},
                              {"filters", json::array({json::array({"PDF-Dokument", "*.pdf"}),
                                                       json::array({"Alle Dateien", "*.*"})})},
                              {"default_extension", "pdf"}}));
  // The hint was asked for this invoice, by the shell, with the token.
  auto after = requests(request_log());
  after.erase(after.begin(), after.begin() + static_cast<long>(before));
  const auto hint = std::find_if(after.begin(), after.end(), [](const json& r) {
    return r["path"] == "/einstellungen/ordner-speichern-intern?rechnung_id=42";
  });
  ASSERT_NE(hint, after.end()) << joined(shell.events());
  EXPECT_EQ((*hint)["token_ok"], true);
  EXPECT_TRUE(header_values(*hint, "User-Agent").empty());
  // Nothing went to the user's download folder.
  EXPECT_FALSE(fs::exists(shell.temp() / "heim" / "Downloads"));
}

// The dialog's answer stands: a cancelled dialog saves nothing and leaves the file that is there.
TEST_F(TenantPages, ACancelledDialogSavesNothing) {
  fs::create_directories(hinted());
  write_file(hinted() / "Rechnung-7.pdf", "vorher");
  shell.set("BELVANTO_DOUBLE_FOLDER_HINT", json({{"dir", hinted().string()}}).dump().c_str());
  shell.set("BELVANTO_TEST_SAVE_DIALOG", "cancel");
  Child child = start_tenant();
  open("/rechnungen");
  shell.eval("main", "document.getElementById('rechnung-7').click(); 0");
  ASSERT_TRUE(wait_until([&] { return json_lines(dialog_log()).size() == 1; }, 20s)) << child.errors();
  EXPECT_EQ(json_lines(dialog_log())[0]["file_name"], (hinted() / "Rechnung-7.pdf").string());
  EXPECT_EQ(read_file(hinted() / "Rechnung-7.pdf"), "vorher");
  EXPECT_EQ(shell.eval("main", "location.pathname"), "/rechnungen");
  EXPECT_FALSE(fs::exists(shell.temp() / "heim" / "Downloads"));
}

TEST_F(TenantPages, DataAndBlobDownloadsAreCancelledWithoutADialog) {
  fs::create_directories(hinted());
  shell.set("BELVANTO_DOUBLE_FOLDER_HINT", json({{"dir", hinted().string()}}).dump().c_str());
  shell.set("BELVANTO_TEST_SAVE_DIALOG", "accept");
  Child child = start_tenant();
  open("/rechnungen");
  const std::string save = "(href, name) => { const a = document.createElement('a'); a.href = href; a.download = name; "
                           "document.body.append(a); a.click(); a.remove(); }";
  shell.eval("main", "(" + save + ")('data:application/pdf;base64,JVBERi0xLjQK', 'Daten.pdf'); 0");
  shell.eval("main", "(" + save + ")(URL.createObjectURL(new Blob(['geheim'], {type: 'text/plain'})), '.bashrc'); 0");
  shell.eval("main", "(" + save + ")(URL.createObjectURL(new Blob(['%PDF-1.4'], {type: 'application/pdf'})), 'Blob.pdf'); 0");
  // Then one of the tenant's own: once it is saved, the three before it were decided.
  shell.eval("main", "document.getElementById('rechnung-42').click(); 0");
  ASSERT_TRUE(wait_until([&] { return fs::exists(hinted() / "Rechnung-42.pdf"); }, 20s)) << child.errors();
  const auto dialogs = json_lines(dialog_log());
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0]["file_name"], (hinted() / "Rechnung-42.pdf").string());
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(hinted())) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"Rechnung-42.pdf"});
  EXPECT_FALSE(fs::exists(shell.temp() / "heim" / "Downloads"));
  EXPECT_FALSE(fs::exists(shell.temp() / "heim" / ".bashrc"));
}

// A directly started tenant's window has no download handler: its downloads go to the user's
// download folder under a name that no file has yet, never over a file that is there.
TEST_F(IsolatedRoad, ADirectStartSavesDownloadsBesideExistingFilesWithoutADialog) {
  const fs::path downloads = shell.temp() / "heim" / "Downloads";
  shell.set("HOME", (shell.temp() / "heim").c_str());
  shell.set("BELVANTO_TEST_SAVE_DIALOG", "cancel");
  shell.set("BELVANTO_TEST_SAVE_DIALOG_LOG", (shell.temp() / "save-dialogs.log").c_str());
  write_file(downloads / "Rechnung-42.pdf", "vorher");
  Child child = start_to_result();
  ASSERT_TRUE(shell.eval_until("main", "location.origin === " + json(origin()).dump() + " && document.readyState === 'complete'"));
  shell.eval("main", "location.href = '/rechnungen/42/pdf'; 0");
  ASSERT_TRUE(wait_until([&] { return fs::exists(downloads / "Rechnung-42 (1).pdf"); }, 20s)) << child.errors();
  EXPECT_EQ(read_file(downloads / "Rechnung-42.pdf"), "vorher");
  EXPECT_EQ(read_file(downloads / "Rechnung-42 (1).pdf").substr(0, 5), "%PDF-");
  EXPECT_FALSE(fs::exists(shell.temp() / "save-dialogs.log"));
}

}  // namespace
}  // namespace belvanto::test
