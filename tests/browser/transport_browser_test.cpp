// The request transport attached to a real window: the stand-in backend's pages load under
// the tenant's application origin, its session cookie is stored by the browser and sent back,
// redirects stay on the origin, and the backend's loopback address is never reached from the page.
#include <gtest/gtest.h>

#include "backend_double_fixture.h"
#include "browser_harness.h"
#include "web_transport/app_origin.h"
#include "web_transport/request_capture.h"
#include "web_transport/transport_failure.h"
#include "webview/shell_origin.h"

namespace belvanto::test {
namespace {

using nlohmann::json;

TEST(TransportInBrowser, TenantPagesLoadThroughTheTransportWithTheirCookies) {
  TempDir dir;
  auto backend = start_double(dir);
  ASSERT_TRUE(backend.has_value());
  TransportRecord record;
  BrowserHarness harness;
  harness.start();
  auto window = harness.build(page_window("main", "about:blank"));
  ASSERT_TRUE(attach_web_transport(harness.app(), record, *window, backend->instance).has_value());
  const std::string origin = tenant_app_origin("M1");

  // "/logout" sets the session cookie and sends the page on to "/".
  ASSERT_TRUE(window->navigate(origin + "/logout").has_value());
  ASSERT_TRUE(eventually([&] {
    return harness.eval(*window, "location.href + '|' + (document.querySelector('#sitzung') || {}).textContent") ==
           origin + "/|Sitzung aktiv";
  }));
  EXPECT_EQ(harness.eval(*window, "fetch('/sitzung').then(r => r.json())"), (json{{"session", true}}));
  EXPECT_EQ(harness.eval(*window, "fetch('/umleitung/eigen').then(r => r.url)"), origin + "/ziel");
  const std::string direct = "http://127.0.0.1:" + std::to_string(backend->instance.port) + "/sitzung";
  EXPECT_EQ(harness.eval(*window, "fetch('" + direct + "').then(r => 'status ' + r.status, e => 'refused')"), "refused");

  const auto requests = read_request_log(backend->log);
  std::vector<std::string> paths;
  for (const auto& r : requests) {
    if (!r.contains("path")) continue;
    paths.push_back(r["path"]);
    EXPECT_EQ(r["token_ok"], true) << r.dump();
  }
  EXPECT_NE(std::find(paths.begin(), paths.end(), "/logout"), paths.end());
  EXPECT_NE(std::find(paths.begin(), paths.end(), "/ziel"), paths.end());
  // The page's own request for the backend's address was answered by the shell.
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/sitzung"), 1);
  backend->child.kill();
}

// A tenant window shows the shell's splash until its first page. On a loaded machine the
// splash may still ask for its assets after the tenant's transport was attached: those are the
// shell's requests, served from the asset table, and no transport failure (which would fail the
// start at the first page). A tenant page asking for the asset origin is still refused.
TEST(TransportInBrowser, TheSplashStillGetsItsAssetsOnceTheTransportIsAttached) {
  TempDir dir;
  auto backend = start_double(dir);
  ASSERT_TRUE(backend.has_value());
  TransportRecord record;
  BrowserHarness harness(webview::AssetTable{{
      {"/index.html", "text/html; charset=utf-8", "<!doctype html><title>Start</title><p>Anwendung wird gestartet ...</p>"},
      {"/splash.txt", "text/plain; charset=utf-8", "splash"},
  }});
  harness.start();
  auto window = harness.build(page_window("main", "index.html"));
  const std::string asset_origin(webview::kAssetOrigin);
  ASSERT_TRUE(eventually([&] { return harness.loaded(*window, "location.origin === " + json(asset_origin).dump()); }));
  ASSERT_TRUE(attach_web_transport(harness.app(), record, *window, backend->instance).has_value());

  EXPECT_EQ(harness.eval(*window, "fetch('/splash.txt').then(r => r.status + ' ' + r.statusText).then(async s => s + ' ' + "
                                  "await (await fetch('/splash.txt')).text())"),
            "200 OK splash");
  EXPECT_FALSE(transport_failed(record)) << take_transport_failure_text(record);

  // The tenant's page asks for the same address: refused by the transport.
  const std::string origin = tenant_app_origin("M1");
  ASSERT_TRUE(window->navigate(origin + "/").has_value());
  ASSERT_TRUE(eventually([&] { return harness.loaded(*window, "location.origin === " + json(origin).dump()); }));
  static_cast<void>(harness.eval(*window, "fetch(" + json(asset_origin + "/splash.txt").dump() +
                                             ", {mode: 'no-cors'}).then(r => 'answered', e => 'refused')"));
  EXPECT_TRUE(transport_failed(record));
  EXPECT_EQ(take_transport_failure_text(record), kForeignLocalTarget);
  backend->child.kill();
}

}  // namespace
}  // namespace belvanto::test
