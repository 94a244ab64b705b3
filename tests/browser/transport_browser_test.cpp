// The request transport attached to a real window: the stand-in backend's pages load under
// the tenant's application origin, its session cookie is stored by the browser and sent back,
// redirects stay on the origin, and the backend's loopback address is never reached from the page.
#include <gtest/gtest.h>

#include "backend_double_fixture.h"
#include "browser_harness.h"
#include "web_transport/app_origin.h"
#include "web_transport/request_capture.h"

namespace belvanto::test {
namespace {

using nlohmann::json;

TEST(TransportInBrowser, TenantPagesLoadThroughTheTransportWithTheirCookies) {
  TempDir dir;
  auto backend = start_double(dir);
  ASSERT_TRUE(backend.has_value());
  BrowserHarness harness;
  harness.start();
  auto window = harness.build(page_window("main", "about:blank"));
  ASSERT_TRUE(attach_web_transport(harness.app(), *window, backend->instance).has_value());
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

}  // namespace
}  // namespace belvanto::test
