// Shared and service workers of a tenant page: what reaches the backend through the transport,
// and what reaches nothing.
#include <gtest/gtest.h>

#include <netinet/in.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "recording_listener.h"
#include "tenant_page.h"

namespace belvanto::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A shared worker of the tenant's page is the tenant's, whatever address its script came from:
// its requests to the tenant's address reach the backend through the transport (the token added,
// the tenant's cookies as the browser gives them, a body each way whole, a large answer on the
// body road), and what it sets is the page's too; its requests to a loopback listener are refused
// before a byte goes. A service worker is not let register at all.
TEST(TenantWorkers, ASharedWorkerOfTheTenantIsAnsweredByTheBackendAndReachesNothingElse) {
  TenantPage page;
  RecordingListener tcp(INADDR_LOOPBACK);
  const std::string loopback = "http://127.0.0.1:" + std::to_string(tcp.port()) + "/werker";
  ASSERT_EQ(page.harness.eval(*page.window, "fetch('/bench/body?bytes=1&keks=probe').then(r => r.status)"), json(200));
  const json page_loopback = page.harness.eval(
      *page.window, "fetch(" + json(loopback).dump() + ", {mode: 'no-cors'}).then((r) => 'fetched ' + r.type, () => 'failed')");
  // The worker runs each script its page posts it and posts the outcome back.
  const std::string blob_worker =
      "URL.createObjectURL(new Blob([\"onconnect = (c) => { const p = c.ports[0]; p.onmessage = async (e) => "
      "p.postMessage(await (0, eval)(e.data)); p.postMessage('geladen'); };\"], {type: 'text/javascript'}))";
  const std::vector<std::pair<std::string, std::string>> workers = {
      {"script", "'/bench/body?bytes=400&art=shared-js&marke=skript'"}, {"blob", blob_worker}};
  for (const auto& [kind, address] : workers) {
    SCOPED_TRACE(kind);
    const std::string mark = "w-" + kind + "-";
    const std::string script =
        "(async () => { const read = (path, init) => fetch(self.origin + path, init).then(async (r) => [r.status, await r.text()],"
        " (x) => 'failed ' + x);"
        " return {"
        "  small: await read('/bench/body?bytes=26&marke=" + mark + "klein'),"
        "  posted: await fetch(self.origin + '/bench/body?bytes=3&marke=" + mark + "gesendet', {method: 'POST', body: 'abc'})"
        "    .then((r) => r.status, () => 'failed'),"
        "  large: await fetch(self.origin + '/bench/body?bytes=3000000&marke=" + mark + "gross')"
        "    .then(async (r) => (await r.arrayBuffer()).byteLength, () => 'failed'),"
        "  cookie: await fetch(self.origin + '/bench/body?bytes=1&keks=" + kind + "&marke=" + mark + "keks').then((r) => r.status, () => 'failed'),"
        "  loopback: await fetch(" + json(loopback).dump() + ", {mode: 'no-cors'}).then((r) => 'fetched ' + r.type, () => 'failed'),"
        " }; })()";
    const std::string run =
        "new Promise((done) => { const w = new SharedWorker(" + address + "); setTimeout(() => done('no answer'), 60000);"
        " w.onerror = () => done('worker failed'); w.port.onmessage = (e) => {"
        " if (e.data === 'geladen') { w.port.postMessage(" + json(script).dump() + "); return; } done(e.data); }; })";
    const json outcome = page.harness.eval(*page.window, run, 90s);
    ASSERT_TRUE(outcome.is_object()) << outcome;
    EXPECT_EQ(outcome["small"], json::array({200, "abcdefghijklmnopqrstuvwxyz"})) << outcome;
    EXPECT_EQ(outcome["posted"], 200) << outcome;
    EXPECT_EQ(outcome["large"], 3000000) << outcome;
    EXPECT_EQ(outcome["cookie"], 200) << outcome;
    // Refused as the page's own request is (the transport's answer), and nothing reached the
    // listener (below).
    EXPECT_EQ(outcome["loopback"], page_loopback) << outcome;
    for (const char* name : {"klein", "gesendet", "gross", "keks"}) {
      SCOPED_TRACE(name);
      const auto received = received_with_mark(page, mark + name);
      ASSERT_EQ(received.size(), 1u);
      EXPECT_TRUE(received[0].value("token_ok", false)) << received[0];
      EXPECT_NE(header_of(received[0], "cookie").value_or("").find("probe=gesetzt"), std::string::npos) << received[0];
      EXPECT_EQ(header_of(received[0], "sec-fetch-site").value_or("none"), "same-origin") << received[0];
    }
    EXPECT_EQ(received_with_mark(page, mark + "gesendet")[0].value("body_bytes", 0), 3);
    // The worker's cookie is the page's as well.
    EXPECT_NE(page.harness.eval(*page.window, "document.cookie").get<std::string>().find(kind + "=gesetzt"), std::string::npos);
  }
  EXPECT_EQ(received_with_mark(page, "skript").size(), 1u);
  EXPECT_EQ(tcp.connections(), 0u) << json(tcp.received()).dump();

  const json service = page.harness.eval(
      *page.window,
      "navigator.serviceWorker.register('/bench/body?bytes=300&art=js&marke=dienst').then(() => 'registered', (e) => 'not registered')",
      30s);
  EXPECT_EQ(service, "not registered");
  EXPECT_TRUE(received_with_mark(page, "dienst").empty());
}

// A shared worker lives as long as any window holds it. When the window that served it goes
// while another window of the tenant still holds it, its further requests reach the backend
// through that window's transport, and a request that was under way then ends instead of
// hanging.
TEST(TenantWorkers, ASharedWorkerThatOutlivesItsServingWindowIsServedByTheNextOne) {
  TenantPage page;
  auto second = page.harness.build(page_window("zweites", "about:blank"));
  ASSERT_TRUE(attach_web_transport(page.harness.app(), page.record, *second, page.backend->instance));
  static_cast<void>(second->navigate(page.origin + "/"));
  ASSERT_TRUE(eventually([&] { return page.harness.loaded(*second, "location.href === " + json(page.origin + "/").dump()); }, 30s));
  // Each window holds the worker by ports of its own; a port answers one question at a time.
  const auto connect = [](const std::string& name) {
    return "new Promise((done) => { window." + name +
           " = new SharedWorker('/bench/body?bytes=400&art=shared-js&marke=bleibend'); setTimeout(() => done('no answer'), 30000);"
           " window." + name + ".onerror = () => done('worker failed'); window." + name + ".port.onmessage = (e) => done(e.data); })";
  };
  const auto ask = [](const std::string& name, const std::string& script) {
    return "new Promise((done) => { window." + name + ".port.onmessage = (e) => done(e.data); setTimeout(() => done('no answer'), 60000);"
           " window." + name + ".port.postMessage(" + json(script).dump() + "); })";
  };
  const auto read = [](const std::string& path) {
    return "fetch(self.origin + '" + path + "').then(async (r) => [r.status, await r.text()], () => 'failed')";
  };
  ASSERT_EQ(page.harness.eval(*page.window, connect("w")), "geladen");
  ASSERT_EQ(page.harness.eval(*second, connect("w")), "geladen");
  ASSERT_EQ(page.harness.eval(*second, connect("unterwegs")), "geladen");
  EXPECT_EQ(page.harness.eval(*page.window, ask("w", read("/bench/body?bytes=5&marke=vorher")), 90s), json::array({200, "abcde"}));
  // Under way while the serving window goes: asked, not awaited.
  page.harness.eval(*second, "window.langsam = " + ask("unterwegs", read("/langsam?ms=3000&n=7")) + "; true");
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(page.window->destroy());
  ASSERT_TRUE(eventually([&] { return page.window->gone(); }, 10s));

  EXPECT_EQ(page.harness.eval(*second, ask("w", read("/bench/body?bytes=7&marke=nachher")), 90s), json::array({200, "abcdefg"}));
  const auto received = received_with_mark(page, "nachher");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_TRUE(received[0].value("token_ok", false)) << received[0];
  const json under_way = page.harness.eval(*second, "window.langsam", 90s);
  EXPECT_TRUE(under_way == "failed" || under_way == json::array({200, "{\"n\":\"7\"}"})) << under_way;
}

}  // namespace
}  // namespace belvanto::test
