// Where the shell's web views may go, before and after a backend runs, and which refused
// addresses open in the default browser.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/open_url.h"
#include "records/backend_state.h"
#include "support/url_recorder.h"
#include "platform/test_hooks.h"
#include "webview/shell_origin.h"
#include "window_host/navigation_policy.h"

namespace belvanto {
namespace {

// Each test gets a fresh fixture, so the ActiveInstance starts empty and navigation_allowed sees
// no backend until start_backend stores a record.
class NavigationPolicy : public ::testing::Test {
 protected:
  // Stores a record for tenant M1 on port 4711. From then on the cases below allow the tenant
  // origin kPolicyOrigin, but they still refuse the loopback address on that same port.
  void start_backend() {
    BackendInstance instance;
    instance.tenant_id = "M1";
    instance.port = 4711;
    (void)active_.instance.with([&](std::optional<BackendInstance>& stored) { stored = instance; });
  }

  // Each call empties urls_, so it returns only the addresses sent to the default browser since
  // the last call.
  std::vector<std::string> opened() { return urls_.take(); }

  ActiveInstance active_;
  test::UrlRecorder urls_;
};

// allowed is the expected answer of navigation_allowed. opened says whether that same call must
// have passed the address, unchanged, to the default browser.
struct PolicyCase {
  std::string url;
  bool allowed;
  bool opened;
};

const std::string kPolicyLabel(webview::kShellDomain);
const std::string kPolicyOrigin = "https://m1." + kPolicyLabel + ".invalid";

// After each navigation_allowed call the recorder is emptied. So an address opened by one case
// cannot appear in the next one, and a case expecting an open must see exactly its own address,
// once.
void check(ActiveInstance& active, const std::vector<PolicyCase>& cases, const std::function<std::vector<std::string>()>& opened) {
  for (const auto& c : cases) {
    EXPECT_EQ(navigation_allowed(active, c.url), c.allowed) << c.url;
    const auto seen = opened();
    if (c.opened) {
      EXPECT_EQ(seen, std::vector<std::string>{c.url}) << c.url;
    } else {
      EXPECT_TRUE(seen.empty()) << c.url;
    }
  }
}

// Before any backend exists, only about:blank and the asset origin are allowed. Outside sites and
// mailto are refused too, and none of them is sent to the browser.
TEST_F(NavigationPolicy, BeforeABackendOnlyTheStartPageAndBlank) {
  const std::vector<PolicyCase> cases = {
      {"about:blank", true, false},
      {std::string(webview::kAssetOrigin) + "/index.html", true, false},
      {std::string(webview::kAssetOrigin) + "/", true, false},
      {"https://example.org/", false, false},
      {"mailto:rechnung@example.org", false, false},
      {kPolicyOrigin + "/logout", false, false},
      {"http://127.0.0.1:8765/", false, false},
  };
  check(active_, cases, [this] { return opened(); });
}

// The start page's origin is its scheme, host and port together: its host under another scheme
// or on another port is another origin.
TEST_F(NavigationPolicy, BeforeABackendTheStartPageIsItsWholeOrigin) {
  // This is the start page's host under the shell label. The cases accept the default port however
  // it is spelled (443, 0443, empty) and any letter case. They refuse another scheme, another
  // port, userinfo, a trailing dot, and hosts that only contain this name.
  const std::string host = "app." + kPolicyLabel + ".invalid";
  const std::vector<PolicyCase> cases = {
      {"https://" + host + "/index.html", true, false},
      {"https://" + host, true, false},
      {"https://" + host + ":443/index.html", true, false},
      {"https://" + host + ":0443/index.html", true, false},
      {"https://" + host + ":/index.html", true, false},
      {"HTTPS://APP." + kPolicyLabel + ".INVALID/index.html", true, false},
      {"https://" + host + "?x=1", true, false},
      {"https://" + host + "#top", true, false},
      {"http://" + host + "/index.html", false, false},
      {"http://" + host + ":443/index.html", false, false},
      {"https://" + host + ":8443/index.html", false, false},
      {"https://" + host + ":80/", false, false},
      {"wss://" + host + "/", false, false},
      {"ftp://" + host + "/", false, false},
      {"file://" + host + "/index.html", false, false},
      {"https://user@" + host + "/index.html", false, false},
      {"https://" + host + ".example.org/", false, false},
      {"https://" + host + "./index.html", false, false},
      {"https://x" + host + "/", false, false},
  };
  check(active_, cases, [this] { return opened(); });
}

// With a backend, the tenant origin replaces the start page. http, https and mailto links to
// outside sites are refused but opened in the browser. Other schemes, other shell hosts and
// loopback addresses are refused without opening anything.
TEST_F(NavigationPolicy, WithABackendOnlyTheTenantOriginAndOutsideLinksOpenInTheBrowser) {
  start_backend();
  const std::vector<PolicyCase> cases = {
      {"about:blank", true, false},
      {kPolicyOrigin, true, false},
      {kPolicyOrigin + "/rechnungen?x=1", true, false},
      {kPolicyOrigin + "#top", true, false},
      {kPolicyOrigin + ":8443/", false, false},
      {"https://other." + kPolicyLabel + ".invalid/", false, false},
      {std::string(webview::kAssetOrigin) + "/index.html", false, false},
      {"https://m2." + kPolicyLabel + ".invalid/", false, false},
      {"http://localhost:5173/", false, false},
      {"http://127.0.0.1:8765/", false, false},
      {"http://127.0.0.1:4711/", false, false},
      {"https://example.org/", false, true},
      {"http://example.org/a?b#c", false, true},
      {"mailto:rechnung@example.org", false, true},
      {"ftp://example.org/", false, false},
      {"file:///etc/passwd", false, false},
      {"javascript:alert(1)", false, false},
      {"data:text/html,x", false, false},
  };
  check(active_, cases, [this] { return opened(); });
}

// A loopback address written in short, decimal, hex, IPv6 or mapped form, or as a localhost
// subdomain, is refused and not opened. Addresses that only come close to loopback are treated as
// outside sites.
TEST_F(NavigationPolicy, NoSpellingOfALoopbackAddressGoesToTheBrowser) {
  start_backend();
  const std::vector<PolicyCase> cases = {
      {"http://127.0.0.2:8765/", false, false},
      {"http://127.1:4711/", false, false},
      {"http://2130706433/", false, false},
      {"http://0x7f.0.0.1/", false, false},
      {"http://0.0.0.0:4711/", false, false},
      {"http://[::1]:4711/", false, false},
      {"http://[0:0:0:0:0:0:0:1]/", false, false},
      {"http://[::ffff:127.0.0.1]/", false, false},
      {"http://[::ffff:7f00:1]:4711/", false, false},
      {"http://x.localhost:4711/sitzung", false, false},
      {"https://LOCALHOST./", false, false},
      // Near misses are outside sites and open as such.
      {"http://128.0.0.1/", false, true},
      {"http://localhost.example/", false, true},
      {"http://[::2]/", false, true},
  };
  check(active_, cases, [this] { return opened(); });
}

// Throwing inside with() leaves the lock damaged. The damaged record is then read as no backend:
// the start page is allowed, while both the tenant origin and outside links are refused, and
// nothing is opened.
TEST_F(NavigationPolicy, DamagedInstanceLockCountsAsNoBackend) {
  try {
    (void)active_.instance.with([](std::optional<BackendInstance>&) -> void { throw 1; });
  } catch (int) {
  }
  ASSERT_TRUE(active_.instance.damaged());
  EXPECT_FALSE(navigation_allowed(active_, kPolicyOrigin + "/"));
  EXPECT_TRUE(navigation_allowed(active_, std::string(webview::kAssetOrigin) + "/index.html"));
  EXPECT_FALSE(navigation_allowed(active_, "https://example.org/"));
  EXPECT_TRUE(opened().empty());
}

// The hook is reset before the check, so later calls cannot write into the local vector after this
// test ends. The address, spaces included, reaches the hook unchanged.
TEST(OpenExternal, GoesThroughThePlatformsOpenUrlService) {
  std::vector<std::string> seen;
  platform::set_open_url_hook([&](const std::string& url) { seen.push_back(url); });
  open_external("https://example.org/x y");
  platform::set_open_url_hook({});
  EXPECT_EQ(seen, std::vector<std::string>{"https://example.org/x y"});
}

}  // namespace
}  // namespace belvanto
