// The new-window handlers: which requests build a popup window (its label, title, data folder,
// handlers and request transport), which go to the default browser, and which open nothing.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/test_hooks.h"
#include "records/backend_state.h"
#include "support/url_recorder.h"
#include "support/fake_webview.h"
#include "window_host/new_window.h"

namespace belvanto {
namespace {

// This is the tenant origin that start_backend's record for M1 makes allowed.
constexpr const char* kNewWindowOrigin = "https://m1.belvanto-shell.invalid";

// tenant asks handle_new_window; main asks handle_new_window_main.
enum class Handler { tenant, main };

// name becomes the test name, and backend says whether start_backend runs first. A case can build
// a popup without answering with it (SelectorBlank).
struct NewWindowCase {
  const char* name;
  Handler handler;
  bool backend;
  std::string url;
  bool built;    // a popup window was built
  bool created;  // the answer is that window
  bool opened;   // the address went to the default browser
};

class NewWindowHandlers : public ::testing::Test {
 protected:
  // Stores a record for M1 on port 4711, so popups of kNewWindowOrigin pages are allowed.
  void start_backend() {
    BackendInstance instance;
    instance.tenant_id = "M1";
    instance.root = "/nirgends";
    instance.port = 4711;
    (void)active_.instance.with([&](std::optional<BackendInstance>& stored) { stored = instance; });
  }

  // Every request is 480 by 360. The tenant handler gets the profile folder "/profile/m1", and the
  // main handler gets no folder but a fixed title. These values are checked later on the popup's
  // template. The download handler refuses every download; only its presence is checked.
  webview::NewWindowAnswer ask(Handler handler, const std::string& url) {
    webview::NewWindowRequest request;
    request.url = url;
    request.width = 480;
    request.height = 360;
    DownloadHandler downloads = [](webview::Window&, webview::DownloadEvent&) { return false; };
    if (handler == Handler::tenant) {
      return handle_new_window({&app_, &active_, &transport_, "/profile/m1", downloads}, request);
    }
    return handle_new_window_main({&app_, &active_, &transport_, std::nullopt, "Belvanto Buildtest (x)", downloads},
                                  request);
  }

  std::vector<std::string> opened() { return urls_.opened(); }

  ActiveInstance active_;  // with the record, outlives the popups' handlers
  // This is handed to both handlers. A popup gets a request handler from it only when the answer
  // is that popup.
  TransportRecord transport_;
  test::FakeApplication app_;
  test::UrlRecorder urls_;
};

// Adds the case parameter to the fixture, so each case runs on a fresh application and an empty
// record.
class NewWindow : public NewWindowHandlers, public ::testing::WithParamInterface<NewWindowCase> {};

TEST_P(NewWindow, BuildsAPopupOpensOutsideLinksOrDenies) {
  const NewWindowCase& c = GetParam();
  if (c.backend) start_backend();
  // The label count is taken before the request, so only a build caused by this request is
  // counted.
  const auto before = app_.built_labels().size();
  const auto answer = ask(c.handler, c.url);
  const auto labels = app_.built_labels();
  ASSERT_EQ(labels.size(), before + (c.built ? 1 : 0));
  EXPECT_EQ(answer.window != nullptr, c.created);
  EXPECT_EQ(opened(), c.opened ? std::vector<std::string>{c.url} : std::vector<std::string>{});
  // Cases that build no popup end here; the checks below read the newest built window.
  if (!c.built) return;

  auto popup = app_.window(labels.back());
  ASSERT_NE(popup, nullptr);
  EXPECT_TRUE(labels.back().starts_with(kPopupLabelPrefix)) << labels.back();
  if (c.created) {
    EXPECT_EQ(answer.window.get(), popup.get());
  }
  // A window the handler built is never closed by it, also when it denies.
  EXPECT_FALSE(popup->destroyed());
  // The popup always starts at about:blank, whatever address was requested. Its size comes from
  // the request.
  const auto& tpl = popup->window_template();
  EXPECT_EQ(tpl.url, "about:blank");
  EXPECT_EQ(tpl.width, 480);
  EXPECT_EQ(tpl.height, 360);
  // The tenant handler's title is "Belvanto", an en dash and the tenant id. The main handler uses
  // the title it was given.
  EXPECT_EQ(tpl.title, c.handler == Handler::tenant ? "Belvanto \u2013 M1" : "Belvanto Buildtest (x)");
  EXPECT_EQ(tpl.data_folder, c.handler == Handler::tenant ? std::optional<std::filesystem::path>("/profile/m1") : std::nullopt);
  // Navigation and download hooks are set, while the new-window and page-load hooks stay unset on
  // a popup.
  EXPECT_TRUE(popup->hooks().on_navigation);
  EXPECT_TRUE(popup->hooks().on_download);
  EXPECT_FALSE(popup->hooks().on_new_window);
  EXPECT_FALSE(popup->hooks().on_page_load);
  // The request transport is on the popup exactly when the answer is the popup.
  app_.drain();
  EXPECT_EQ(popup->webview()->handlers.size(), c.created ? 1u : 0u);
  // The popup's own navigation follows the navigation policy.
  EXPECT_EQ(popup->hooks().on_navigation(*popup, std::string(kNewWindowOrigin) + "/rechnungen"), c.backend);
}

// Read together, the cases show this: before the handshake the tenant handler builds nothing, not
// even for about:blank. The main handler without a backend builds an about:blank popup but does
// not answer with it. Outside http(s) and mailto links go to the browser, and everything else is
// denied silently.
INSTANTIATE_TEST_SUITE_P(
    Cases, NewWindow,
    testing::Values(
        NewWindowCase{"TenantOwnPage", Handler::tenant, true, std::string(kNewWindowOrigin) + "/rechnungen/5/pdf", true, true, false},
        NewWindowCase{"TenantBlank", Handler::tenant, true, "about:blank", true, true, false},
        NewWindowCase{"TenantOutsideSite", Handler::tenant, true, "https://example.org/hilfe", false, false, true},
        NewWindowCase{"TenantMail", Handler::tenant, true, "mailto:buchhaltung@example.org", false, false, true},
        NewWindowCase{"TenantLoopback", Handler::tenant, true, "http://localhost:3000/", false, false, false},
        NewWindowCase{"TenantOtherShellHost", Handler::tenant, true, "https://x.belvanto-shell.invalid/", false, false, false},
        NewWindowCase{"TenantOtherPort", Handler::tenant, true, std::string(kNewWindowOrigin) + ":8443/", false, false, false},
        NewWindowCase{"TenantFtp", Handler::tenant, true, "ftp://example.org/datei", false, false, false},
        NewWindowCase{"TenantBeforeHandshakeBlank", Handler::tenant, false, "about:blank", false, false, false},
        NewWindowCase{"TenantBeforeHandshakeOutside", Handler::tenant, false, "https://example.org/", false, false, false},
        NewWindowCase{"SelectorBlank", Handler::main, false, "about:blank", true, false, false},
        NewWindowCase{"SelectorOutsideSite", Handler::main, false, "https://example.org/", false, false, true},
        NewWindowCase{"SelectorMail", Handler::main, false, "mailto:info@example.org", false, false, true},
        NewWindowCase{"SelectorFile", Handler::main, false, "file:///etc/passwd", false, false, false},
        NewWindowCase{"DirectStartOwnPage", Handler::main, true, std::string(kNewWindowOrigin) + "/popup-inhalt", true, true, false},
        NewWindowCase{"DirectStartLoopback", Handler::main, true, "http://127.0.0.1:8765/", false, false, false},
        NewWindowCase{"DirectStartOutsideSite", Handler::main, true, "https://example.org/", false, false, true}),
    [](const testing::TestParamInfo<NewWindowCase>& info) { return std::string(info.param.name); });

// One counter for both handlers; a popup whose build failed still uses up its number.
TEST_F(NewWindowHandlers, PopupNumbersRiseAcrossBothHandlersAndAFailedBuildSpendsOne) {
  start_backend();
  ASSERT_NE(ask(Handler::tenant, "about:blank").window, nullptr);
  ASSERT_NE(ask(Handler::main, "about:blank").window, nullptr);
  // The third build fails, so its answer is null and it adds no label. Its number is still spent,
  // which is why three labels remain.
  app_.fail_next_build("kein Fenster");
  EXPECT_EQ(ask(Handler::tenant, "about:blank").window, nullptr);
  ASSERT_NE(ask(Handler::main, "about:blank").window, nullptr);
  const auto labels = app_.built_labels();
  ASSERT_EQ(labels.size(), 3u);
  std::vector<unsigned long long> numbers;
  // Each label is kPopupLabelPrefix followed by a decimal number, parsed here.
  for (const auto& label : labels) numbers.push_back(std::stoull(label.substr(std::string(kPopupLabelPrefix).size())));
  EXPECT_EQ(numbers[1], numbers[0] + 1);
  // The gap of two is the number used up by the failed build.
  EXPECT_EQ(numbers[2], numbers[1] + 2);
}

}  // namespace
}  // namespace belvanto
