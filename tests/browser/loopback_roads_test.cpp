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
#include <string>
#include <thread>
#include <vector>

#include "recording_listener.h"
#include "tenant_page.h"

namespace belvanto::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A promise of what the page learns when it tries a road: a short word; the listener tells
// whether anything arrived.
std::string road_script(const std::string& road, const std::string& http, const std::string& udp_port) {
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
    body = "try { const t = new WebTransport('https://127.0.0.1:" + udp_port + "/wt'); t.ready.then(() => done('ready'), "
           "() => done('failed')); setTimeout(() => { t.close(); done('no answer'); }, 3000); } catch (e) { done('refused'); }";
  }
  return "new Promise((done) => { setTimeout(() => done('no answer'), 5000); " + body + " })";
}

// The connections that carried bytes. The browser's own check of local addresses may open a
// connection to a name that leads to this machine before it stops the request (a shared
// worker's request to "localhost" now and then): nothing is sent on such a connection, and
// nothing of the page reaches the listener.
std::size_t requests_received(RecordingListener& tcp) {
  const auto received = tcp.received();
  return static_cast<std::size_t>(std::count_if(received.begin(), received.end(), [](const std::string& bytes) { return !bytes.empty(); }));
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
        const std::size_t requests = requests_received(tcp);
        const std::size_t datagrams = udp.datagrams();
        const json outcome =
            page.harness.eval(*page.window, road_script(road, "http://" + host + ":" + tcp_port, udp_port), 20s);
        // What is under way arrives within a moment.
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(requests_received(tcp), requests) << outcome << "; first bytes of each connection so far: " << json(tcp.received()).dump();
        EXPECT_EQ(udp.datagrams(), datagrams) << outcome;
        EXPECT_TRUE(outcome.is_string()) << outcome;
      }
    }
  }
  // Nothing was sent on any connection the browser opened, the last ones included.
  EXPECT_TRUE(eventually([&] { return tcp.received().size() == tcp.connections(); }));
  EXPECT_EQ(requests_received(tcp), 0u) << json(tcp.received()).dump();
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

}  // namespace
}  // namespace belvanto::test
