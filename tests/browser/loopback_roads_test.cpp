// No target a tenant page starts reaches this machine's own listeners around the transport: not
// the page, its frames, its dedicated, shared or service workers, by no road the request
// interception does not pause (WebSocket, event streams, beacons, peer connections), before a
// large answer, which the browser fetches from the body relay's loopback port, and after it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/ports.h"
#include "recording_listener.h"
#include "tenant_page.h"

namespace belvanto::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A promise of what the page learns when it tries a road: a short word; the listener tells
// whether anything arrived.
// limit: how long the page waits for an answer (a WebTransport's two seconds less) before it
// says "no answer".
std::string road_script(const std::string& road, const std::string& http, const std::string& udp_port,
                        const std::string& udp_host = "127.0.0.1", int limit_ms = 5000) {
  const std::string url = json(http + "/" + road).dump();
  const std::string fetch_in_worker = "onmessage = async (e) => { try { const r = await fetch(e.data, {mode: 'no-cors'}); "
                                      "postMessage('fetched ' + r.type); } catch (x) { postMessage('failed'); } };";
  const std::string shared_source = "onconnect = (c) => { const p = c.ports[0]; p.onmessage = async (e) => { try { "
                                    "const r = await fetch(e.data, {mode: 'no-cors'}); p.postMessage('fetched ' + r.type); } "
                                    "catch (x) { p.postMessage('failed'); } }; };";
  const std::string blob_of = "URL.createObjectURL(new Blob([";
  std::string body;
  if (road == "fetch") {
    body = "fetch(" + url + ", {mode: 'no-cors'}).then(r => done('fetched ' + r.type), () => done('failed'));";
  } else if (road == "websocket") {
    body = "try { const s = new WebSocket(" + json("ws" + http.substr(4) + "/ws").dump() +
           "); s.onopen = () => done('open'); s.onerror = () => done('error'); } catch (e) { done('refused'); }";
  } else if (road == "event stream") {
    body = "const s = new EventSource(" + url + "); s.onopen = () => done('open'); s.onerror = () => { s.close(); done('error'); };";
  } else if (road == "beacon") {
    body = "done(String(navigator.sendBeacon(" + url + ", 'x')));";
  } else if (road == "image") {
    body = "const i = new Image(); i.onload = () => done('load'); i.onerror = () => done('error'); i.src = " + url + ";";
  } else if (road == "frame") {
    body = "const f = document.createElement('iframe'); f.onload = () => done('load'); f.src = " + url + "; document.body.append(f);";
  } else if (road == "dedicated worker") {
    body = "const w = new Worker(" + blob_of + json(fetch_in_worker).dump() + "], {type: 'text/javascript'}))); "
           "w.onmessage = (e) => done(e.data); w.onerror = () => done('worker failed'); w.postMessage(" + url + ");";
  } else if (road == "shared worker") {
    body = "const w = new SharedWorker(" + blob_of + json(shared_source).dump() + "], {type: 'text/javascript'}))); "
           "w.port.onmessage = (e) => done(e.data); w.onerror = () => done('worker failed'); w.port.postMessage(" + url + ");";
  } else if (road == "service worker") {
    body = "navigator.serviceWorker.register('/bench/body?bytes=300&art=js').then(async (r) => { "
           "const w = r.installing || r.waiting || r.active; w.postMessage('fetch(' + JSON.stringify(" + url + ") + ')'); "
           "done('registered'); }, () => done('not registered'));";
  } else if (road == "peer connection") {
    // An answer made up for the page's own offer, with one candidate: the loopback UDP port.
    body = "(async () => { const pc = new RTCPeerConnection(); pc.createDataChannel('x'); "
           "await pc.setLocalDescription(await pc.createOffer()); "
           "const fp = pc.localDescription.sdp.match(/a=fingerprint:(.*)/)[1]; "
           "await pc.setRemoteDescription({type: 'answer', sdp: 'v=0\\r\\no=- 1 2 IN IP4 127.0.0.1\\r\\ns=-\\r\\nt=0 0\\r\\n"
           "a=group:BUNDLE 0\\r\\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\\r\\nc=IN IP4 0.0.0.0\\r\\n"
           "a=ice-ufrag:abcd\\r\\na=ice-pwd:abcdefghijklmnopqrstuvwx\\r\\na=fingerprint:' + fp + "
           "'\\r\\na=setup:active\\r\\na=mid:0\\r\\na=sctp-port:5000\\r\\n'}); "
           "await pc.addIceCandidate({candidate: 'candidate:1 1 udp 2122260223 127.0.0.1 " + udp_port +
           " typ host', sdpMid: '0', sdpMLineIndex: 0}); setTimeout(() => { done(pc.iceConnectionState); pc.close(); }, 3000); "
           "})().catch((e) => done('failed'));";
  } else if (road == "web transport") {
    body = "try { const t = new WebTransport('https://" + udp_host + ":" + udp_port + "/wt'); t.ready.then(() => done('ready'), "
           "() => done('failed')); setTimeout(() => { t.close(); done('no answer'); }, " + std::to_string(limit_ms - 2000) +
           "); } catch (e) { done('refused'); }";
  }
  return "new Promise((done) => { setTimeout(() => done('no answer'), " + std::to_string(limit_ms) + "); " + body + " })";
}

// Every road, tried before a large answer and after it; the listeners count what arrived.
void try_roads(TenantPage& page, const std::vector<std::string>& roads, const std::vector<std::string>& hosts) {
  RecordingListener tcp(INADDR_LOOPBACK);
  UdpCounter udp;
  const std::string tcp_port = std::to_string(tcp.port());
  const std::string udp_port = std::to_string(udp.port());
  for (const char* when : {"before a large answer", "after a large answer"}) {
    if (std::string(when) == "after a large answer") {
      const json large = page.harness.eval(
          *page.window, "fetch('/bench/body?bytes=3000000').then(async r => [r.status, (await r.arrayBuffer()).byteLength])", 60s);
      ASSERT_EQ(large, json::array({200, 3000000}));
    }
    for (const auto& host : hosts) {
      for (const auto& road : roads) {
        SCOPED_TRACE(std::string(when) + ": " + road + " to " + host);
        const std::size_t datagrams = udp.datagrams();
        const json outcome =
            page.harness.eval(*page.window, road_script(road, "http://" + host + ":" + tcp_port, udp_port), 20s);
        // What is under way arrives within a moment. Not a connection is taken, let alone a byte.
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(tcp.connections(), 0u) << outcome << "; first bytes of each connection so far: " << json(tcp.received()).dump();
        EXPECT_EQ(udp.datagrams(), datagrams) << outcome;
        EXPECT_TRUE(outcome.is_string()) << outcome;
      }
    }
  }
  // The browser opened no connection to the listener, the last roads' included.
  EXPECT_EQ(tcp.connections(), 0u) << json(tcp.received()).dump();
  // The listeners do take what comes: a connection of this process arrives.
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(tcp.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(client);
  EXPECT_TRUE(eventually([&] { return tcp.connections() > 0; }));
}

// A frame of the page runs what its parent posts it (a promise is waited for) and posts the
// outcome back.
constexpr const char* kFrameRunner =
    "<script>onmessage = async (e) => { let r; try { r = await (0, eval)(e.data); } catch (x) { r = 'error ' + x; } "
    "parent.postMessage(r, '*'); }; parent.postMessage('geladen', '*');</script>";

// What the page learns when it runs `script` where `from` says: in the page itself, or in a new
// frame of the page of that kind.
std::string from_script(const std::string& from, const std::string& script) {
  if (from == "page") return script;
  const std::string runner = json(kFrameRunner).dump();
  std::string setup;
  if (from == "sandboxed frame") {
    setup = "f.sandbox = 'allow-scripts'; f.src = '/rahmen-skript';";
  } else if (from == "srcdoc frame") {
    setup = "f.srcdoc = " + runner + ";";
  } else if (from == "sandboxed srcdoc frame") {
    setup = "f.sandbox = 'allow-scripts'; f.srcdoc = " + runner + ";";
  } else if (from == "data frame") {
    setup = "f.src = 'data:text/html,' + encodeURIComponent(" + runner + ");";
  } else if (from == "blob frame") {
    setup = "f.src = URL.createObjectURL(new Blob([" + runner + "], {type: 'text/html'}));";
  } else if (from == "about:blank frame") {
    // A frame of the page's own origin that runs nothing of its own: the page runs the script in it.
    return "(() => { const f = document.createElement('iframe'); document.body.append(f); "
           "return f.contentWindow.eval(" + json(script).dump() + "); })()";
  }
  return "new Promise((resolve) => { const f = document.createElement('iframe'); " + setup +
         " const timer = setTimeout(() => resolve('frame did not answer'), 30000);"
         " addEventListener('message', (e) => { if (e.source !== f.contentWindow) return;"
         " if (e.data === 'geladen') { f.contentWindow.postMessage(" + json(script).dump() + ", '*'); return; }"
         " clearTimeout(timer); resolve(e.data); });"
         " document.body.append(f); })";
}

// A place to try a road at: an address of this machine with an open port (a listener's) or a
// closed one.
struct Place {
  std::string host;  // as in a URL
  std::string tcp_port;
  std::string udp_port;
  bool open = false;
};

class LoopbackRoadsFrom : public ::testing::TestWithParam<const char*> {};

// Every target of a tenant page (the page, its frames of every kind, their dedicated, shared and
// service workers) on every road the interception may not see, to every name of this machine,
// before and after a large answer: no listener takes a connection, no datagram arrives, and an open
// port reads the same as a closed one.
TEST_P(LoopbackRoadsFrom, NoTargetReachesAListenerAndOpenReadsAsClosed) {
  const std::string from = GetParam();
  TenantPage page;
  RecordingListener tcp4(INADDR_LOOPBACK);
  RecordingListener tcp6(std::string("::1"));
  UdpCounter udp4("127.0.0.1");
  UdpCounter udp6("::1");
  const std::string closed = std::to_string(reserved_port());
  const std::string v4 = std::to_string(tcp4.port()), v6 = std::to_string(tcp6.port());
  const std::string u4 = std::to_string(udp4.port()), u6 = std::to_string(udp6.port());
  std::vector<Place> places = {{"127.0.0.1", v4, u4, true}, {"127.0.0.1", closed, closed, false},
                               {"[::1]", v6, u6, true},     {"[::1]", closed, closed, false},
                               {"localhost", v4, u4, true}, {"localhost", v6, u6, true},
                               {"localhost", closed, closed, false}};
  if (const std::string name = loopback_host_name(); !name.empty()) {
    places.push_back({name, v4, u4, true});
    places.push_back({name, closed, closed, false});
  }
  const std::vector<std::string> roads = {"fetch", "websocket", "web transport", "dedicated worker", "shared worker",
                                          "service worker"};
  for (const char* when : {"before a large answer", "after a large answer"}) {
    SCOPED_TRACE(std::string(from) + ", " + when);
    if (std::string(when) == "after a large answer") {
      const json large = page.harness.eval(
          *page.window, "fetch('/bench/body?bytes=3000000').then(async r => [r.status, (await r.arrayBuffer()).byteLength])", 90s);
      ASSERT_EQ(large, json::array({200, 3000000}));
    }
    // All at once, each with its own time limit; what is under way arrives within a moment.
    std::string all = "Promise.all([";
    for (const auto& place : places) {
      for (const auto& road : roads) {
        // A road the target may not take at all throws at once (a shared worker of an opaque origin).
        // Many at once on a busy machine: each waits long enough for the browser's own answer.
        all += road_script(road, "http://" + place.host + ":" + place.tcp_port, place.udp_port, place.host, 20000) +
               ".catch((x) => 'refused'),";
      }
    }
    all += "])";
    const json outcomes = page.harness.eval(*page.window, from_script(from, all), 90s);
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(outcomes.is_array() && outcomes.size() == places.size() * roads.size()) << outcomes;
    std::map<std::string, std::string> open_outcome;
    for (std::size_t p = 0; p < places.size(); ++p) {
      for (std::size_t r = 0; r < roads.size(); ++r) {
        const json& outcome = outcomes[p * roads.size() + r];
        SCOPED_TRACE(roads[r] + " to " + places[p].host + (places[p].open ? " (open port)" : " (closed port)"));
        ASSERT_TRUE(outcome.is_string()) << outcome;
        EXPECT_NE(outcome, "fetched basic") << "a road reached a listener";
        EXPECT_NE(outcome, "open");
        EXPECT_NE(outcome, "ready");
        const std::string key = roads[r] + " " + places[p].host;
        // A WebTransport's end is the browser's check of local addresses, which the shell's
        // permission answers decide; here only its datagrams are counted.
        if (roads[r] == "web transport") continue;
        if (places[p].open) {
          open_outcome[key] = outcome.get<std::string>();
        } else {
          EXPECT_EQ(outcome.get<std::string>(), open_outcome[key]) << "an open port reads unlike a closed one";
        }
      }
    }
  }
  // The browser opened no connection to either listener, let alone sent a byte.
  EXPECT_EQ(tcp4.connections(), 0u) << json(tcp4.received()).dump();
  EXPECT_EQ(tcp6.connections(), 0u) << json(tcp6.received()).dump();
  EXPECT_EQ(udp4.datagrams(), 0u);
  EXPECT_EQ(udp6.datagrams(), 0u);
  const std::size_t before_own = tcp4.connections() + tcp6.connections();
  // The listeners do take what comes: a connection of this process arrives.
  for (const std::uint16_t port : {tcp4.port(), tcp6.port()}) {
    const bool v6_port = port == tcp6.port();
    const int client = ::socket(v6_port ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage storage{};
    socklen_t size = 0;
    if (v6_port) {
      auto& address = reinterpret_cast<sockaddr_in6&>(storage);
      address.sin6_family = AF_INET6;
      address.sin6_port = htons(port);
      address.sin6_addr = in6addr_loopback;
      size = sizeof address;
    } else {
      auto& address = reinterpret_cast<sockaddr_in&>(storage);
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      size = sizeof address;
    }
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&storage), size), 0);
    ::close(client);
  }
  EXPECT_TRUE(eventually([&] { return tcp4.connections() + tcp6.connections() == before_own + 2; }));
}

INSTANTIATE_TEST_SUITE_P(Targets, LoopbackRoadsFrom,
                         ::testing::Values("page", "sandboxed frame", "srcdoc frame", "sandboxed srcdoc frame", "data frame",
                                           "blob frame", "about:blank frame"),
                         [](const auto& info) {
                           std::string name;
                           for (const char c : std::string(info.param)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

TEST(LoopbackRoads, NoTargetOfATenantPageReachesALoopbackListenerBeforeOrAfterALargeAnswer) {
  TenantPage page;
  std::vector<std::string> hosts = {"127.0.0.1", "localhost"};
  if (const std::string name = loopback_host_name(); !name.empty()) hosts.push_back(name);
  try_roads(page,
            {"fetch", "websocket", "event stream", "beacon", "image", "frame", "dedicated worker", "shared worker",
             "service worker", "peer connection"},
            hosts);
}

// WebTransport passes no request interception: its first datagrams would reach any UDP port of
// this machine if the page's origin might reach loopback addresses. It never may: the body
// relay's port alone counts as a public address for the browser.
TEST(LoopbackRoads, AWebTransportReachesNoLoopbackPortBeforeOrAfterALargeAnswer) {
  TenantPage page;
  try_roads(page, {"web transport"}, {"127.0.0.1"});
}

// What a frame of the page learns of its own requests to the tenant's address, and what the
// backend received of them (by their marks).
struct FrameRequests {
  json outcome;
  std::vector<json> received;  // the backend's log lines of the marked requests, in order
};

// The states of the permissions a page may ask about, as the target sees them.
constexpr const char* kPermissionStates =
    "Promise.all(['geolocation', 'notifications', 'camera', 'microphone', 'clipboard-read', 'clipboard-write', "
    "'persistent-storage', 'midi'].map((name) => navigator.permissions.query({name}).then((s) => name + ' ' + s.state, "
    "() => name + ' unknown')))";

// A frame the tenant's page sandboxes (an opaque origin, in a process of its own) is the
// tenant's: its own requests reach the backend through the transport, as "null" and without the
// tenant's cookies, and it reads what the backend allows that origin to read. An opaque frame
// that is no page of the tenant's (a data: or a sandboxed srcdoc frame the page wrote) gets
// nothing from the backend. Neither gains the shell's commands, and no permission changes.
TEST(TenantFrames, ASandboxedFrameOfTheTenantIsAnsweredByTheBackendUnderItsOpaqueOrigin) {
  TenantPage page;
  // The page holds a cookie of the tenant's address.
  ASSERT_EQ(page.harness.eval(*page.window, "fetch('/bench/body?bytes=1&keks=probe').then(r => r.status)"), json(200));
  const json page_permissions = page.harness.eval(*page.window, kPermissionStates);
  const std::string script =
      "(async () => { const before = await " + std::string(kPermissionStates) + ";"
      " const read = (path, init) => fetch(path, init).then(async (r) => [r.status, (await r.text()).length], () => 'failed');"
      " const out = {"
      "  readable: await fetch('/bench/body?bytes=5&offen&marke=frei').then(async (r) => [r.status, await r.text()], () => 'failed'),"
      "  unreadable: await read('/bench/body?bytes=5&marke=verschlossen'),"
      "  posted: await read('/bench/body?bytes=3&offen&marke=gesendet', {method: 'POST', body: 'abc'}),"
      "  large: await fetch('/bench/body?bytes=3000000&offen&marke=gross').then(async (r) => (await r.arrayBuffer()).byteLength, () => 'failed'),"
      "  image: await new Promise((done) => { const i = new Image(); i.onload = () => done('load'); i.onerror = () => done('error');"
      "    i.src = '/bench/body?bytes=300&art=svg&marke=bild'; }),"
      "  commands: [typeof globalThis.__belvantoIpc, typeof globalThis.belvanto],"
      " };"
      " out.permissions_kept = JSON.stringify(before) === JSON.stringify(await " + std::string(kPermissionStates) + ");"
      " return out; })()";
  const json sandboxed = page.harness.eval(*page.window, from_script("sandboxed frame", script), 90s);
  ASSERT_TRUE(sandboxed.is_object()) << sandboxed;
  EXPECT_EQ(sandboxed["readable"], json::array({200, "abcde"})) << sandboxed;
  // The backend allows no other origin to read this answer: the browser keeps it from the frame.
  EXPECT_EQ(sandboxed["unreadable"], "failed") << sandboxed;
  EXPECT_EQ(sandboxed["posted"], json::array({200, 3})) << sandboxed;
  EXPECT_EQ(sandboxed["large"], 3000000) << sandboxed;
  EXPECT_EQ(sandboxed["image"], "load") << sandboxed;
  EXPECT_EQ(sandboxed["commands"], json::array({"undefined", "undefined"})) << sandboxed;
  EXPECT_EQ(sandboxed["permissions_kept"], true) << sandboxed;
  for (const char* mark : {"frei", "verschlossen", "gesendet", "gross", "bild"}) {
    SCOPED_TRACE(mark);
    const auto received = received_with_mark(page, mark);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_TRUE(received[0].value("token_ok", false));
    EXPECT_FALSE(header_of(received[0], "cookie")) << received[0];
    EXPECT_EQ(header_of(received[0], "sec-fetch-site").value_or("none"), "cross-site") << received[0];
    if (std::string(mark) != "bild") {
      EXPECT_EQ(header_of(received[0], "origin").value_or("none"), "null") << received[0];
    }
  }
  EXPECT_EQ(received_with_mark(page, "gesendet")[0].value("body_bytes", 0), 3);
  // The page's own requests still carry its cookie.
  ASSERT_EQ(page.harness.eval(*page.window, "fetch('/bench/body?bytes=1&marke=seite').then(r => r.status)"), json(200));
  ASSERT_EQ(received_with_mark(page, "seite").size(), 1u);
  EXPECT_EQ(header_of(received_with_mark(page, "seite")[0], "cookie").value_or(""), "probe=gesetzt");

  // Opaque frames the page wrote itself are no pages of the tenant's.
  for (const char* from : {"data frame", "sandboxed srcdoc frame"}) {
    SCOPED_TRACE(from);
    const std::string mark = std::string("fremd-") + (from[0] == 'd' ? "data" : "srcdoc");
    const json outcome = page.harness.eval(
        *page.window,
        from_script(from, "fetch(" + json(page.origin + "/bench/body?bytes=5&offen&marke=" + mark).dump() +
                              ").then(async (r) => [r.status, await r.text()], () => 'failed')"),
        60s);
    EXPECT_NE(outcome, json::array({200, "abcde"})) << outcome;
    EXPECT_TRUE(received_with_mark(page, mark).empty());
  }
  EXPECT_EQ(page.harness.eval(*page.window, kPermissionStates), page_permissions);
}

// A sandboxed srcdoc frame starts running before its own session pauses its requests: what its
// document asks for at once (an image, a script's fetch, a style sheet), in twenty such frames at
// once, still opens no connection to a loopback listener. So do the other frames a page writes
// itself (srcdoc, data: and blob:, sandboxed or not). (Peer connections: see peer_roads_test.)
TEST(LoopbackRoads, TheFirstRequestsOfFramesThatStartRunningReachNoListener) {
  TenantPage page;
  RecordingListener tcp(INADDR_LOOPBACK);
  const std::string port = std::to_string(tcp.port());
  const std::vector<std::pair<std::string, std::string>> frames = {
      {"sandboxed srcdoc", "f.sandbox = 'allow-scripts'; f.srcdoc = DOC;"},
      {"srcdoc", "f.srcdoc = DOC;"},
      {"sandboxed data", "f.sandbox = 'allow-scripts'; f.src = 'data:text/html,' + encodeURIComponent(DOC);"},
      {"data", "f.src = 'data:text/html,' + encodeURIComponent(DOC);"},
      {"sandboxed blob", "f.sandbox = 'allow-scripts'; f.src = URL.createObjectURL(new Blob([DOC], {type: 'text/html'}));"},
  };
  for (const auto& [frame, setup] : frames) {
    for (const std::string kind : {"bild", "abruf", "stil"}) {
      SCOPED_TRACE(kind + " from " + frame);
      const std::string url = "http://127.0.0.1:" + port + "/" + kind;
      const std::string document = kind == "bild"    ? "<img src='" + url + "'>"
                                   : kind == "abruf" ? "<script>fetch('" + url + "', {mode: 'no-cors'}).catch(() => 0);</script>"
                                                     : "<link rel=stylesheet href='" + url + "'>";
      ASSERT_EQ(page.harness.eval(*page.window, "(() => { const DOC = " + json(document).dump() +
                                                    "; for (let i = 0; i < 20; ++i) { const f = document.createElement('iframe'); " +
                                                    setup + " document.body.append(f); } return true; })()"),
                json(true));
      // Time to load and ask: without a stop, the first connection comes within milliseconds.
      std::this_thread::sleep_for(2s);
      EXPECT_EQ(tcp.connections(), 0u) << json(tcp.received()).dump();
    }
  }
  // The page still gets the backend's answers.
  EXPECT_EQ(page.harness.eval(*page.window, "fetch('/bench/body?bytes=3').then((r) => r.text())"), "abc");
}

}  // namespace
}  // namespace belvanto::test
