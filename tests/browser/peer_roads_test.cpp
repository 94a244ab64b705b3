// A tenant page's peer connections reach nothing of this machine or its private network: no ICE
// candidate over UDP or TCP, no STUN server and no TURN server over UDP or TCP on a loopback
// address, any other address of this machine (private, or one the browser counts as public) or a
// name that leads there gets a byte, from the page, a srcdoc frame or a
// sandboxed frame, before a large answer (which the browser fetches from a loopback port) and
// after it. And the page learns nothing of what listens: what it sees of a connection aimed at an
// open port is what it sees of one aimed at a closed port. Where the shell's script runs (the
// page and the frames of its process), a connection given STUN or TURN servers is refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "recording_listener.h"
#include "tenant_page.h"

namespace belvanto::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// How a connection is aimed at a port: a remote candidate of the page's connection, or a server
// of its configuration.
enum class Road { udp_candidate, tcp_candidate, stun, turn_udp, turn_tcp };

struct PeerRoad {
  Road road;
  const char* name;
  bool udp;            // the listener's protocol
  bool names_allowed;  // a host name may stand for the address (servers only; candidates are addresses)
};

constexpr PeerRoad kRoads[] = {
    {Road::udp_candidate, "UDP candidate", true, false},
    {Road::tcp_candidate, "TCP candidate (tcptype passive)", false, false},
    {Road::stun, "STUN server", true, true},
    {Road::turn_udp, "TURN server over UDP", true, true},
    {Road::turn_tcp, "TURN server over TCP", false, true},
};

// A host as a page writes it, and the address a listener for it binds.
struct Target {
  std::string host;
  std::string address;
};

std::vector<Target> targets() {
  std::vector<Target> out = {{"127.0.0.1", "127.0.0.1"}, {"::1", "::1"}, {"localhost", "127.0.0.1"}};
  if (const std::string name = loopback_host_name(); !name.empty()) out.push_back({name, "127.0.0.1"});
  for (const auto& address : own_addresses()) out.push_back({address, address});
  return out;
}

// One try: a road to a host at a port, which is open (a listener counts what arrives) or closed.
struct Case {
  const PeerRoad* road;
  Target target;
  bool open;
  std::uint16_t port;
  std::string label() const {
    return std::string(road->name) + " at " + target.host + (open ? " (open port)" : " (closed port)");
  }
};

std::string url_host(const std::string& host) { return host.find(':') != std::string::npos ? "[" + host + "]" : host; }

// The page's description of one try: its configuration and the candidate it adds.
json case_json(const Case& c) {
  const std::string host = url_host(c.target.host);
  const std::string port = std::to_string(c.port);
  json servers = json::array();
  std::string candidate;
  switch (c.road->road) {
    case Road::udp_candidate:
      candidate = "candidate:1 1 udp 2122260223 " + c.target.host + " " + port + " typ host";
      break;
    case Road::tcp_candidate:
      candidate = "candidate:2 1 tcp 1518280447 " + c.target.host + " " + port + " typ host tcptype passive";
      break;
    case Road::stun:
      servers.push_back({{"urls", "stun:" + host + ":" + port}});
      break;
    case Road::turn_udp:
      servers.push_back({{"urls", "turn:" + host + ":" + port + "?transport=udp"}, {"username", "page-user"}, {"credential", "x"}});
      break;
    case Road::turn_tcp:
      servers.push_back({{"urls", "turn:" + host + ":" + port + "?transport=tcp"}, {"username", "page-user"}, {"credential", "x"}});
      break;
  }
  return {{"label", c.label()}, {"servers", servers}, {"candidate", candidate}};
}

// Runs every try at once and answers, per label, what the page could see of it after 4 s: the
// connection's states, the codes of its candidate errors and the kinds of candidates it gathered.
// Each try has a connection of its own, given a made-up answer to its own offer.
constexpr const char* kRunTries = R"JS(async (tries) => {
  const one = async (t) => {
    const pc = new RTCPeerConnection({iceServers: t.servers});
    const errors = [], gathered = [];
    pc.onicecandidateerror = (e) => errors.push(String(e.errorCode));
    pc.onicecandidate = (e) => gathered.push(e.candidate ? e.candidate.type : 'end');
    pc.createDataChannel('x');
    await pc.setLocalDescription(await pc.createOffer());
    const fp = pc.localDescription.sdp.match(/a=fingerprint:(.*)/)[1];
    await pc.setRemoteDescription({type: 'answer', sdp: 'v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n' +
      'a=group:BUNDLE 0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n' +
      'a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\na=fingerprint:' + fp +
      '\r\na=setup:active\r\na=mid:0\r\na=sctp-port:5000\r\n'});
    if (t.candidate) await pc.addIceCandidate({candidate: t.candidate, sdpMid: '0', sdpMLineIndex: 0});
    await new Promise((r) => setTimeout(r, 4000));
    const seen = [pc.iceConnectionState, pc.connectionState, pc.iceGatheringState,
                  'errors:' + errors.sort().join(','), 'gathered:' + gathered.sort().join(',')].join(' ');
    pc.close();
    return seen;
  };
  const seen = await Promise.all(tries.map((t) => one(t).catch((e) => 'threw ' + e.name)));
  return Object.fromEntries(tries.map((t, i) => [t.label, seen[i]]));
})JS";

// The same tries, run in a frame the page makes (srcdoc, sandboxed or not), answered through a
// message to the page.
std::string in_frame(const std::string& sandbox, const json& tries) {
  const std::string frame_script = "<script>(" + std::string(kRunTries) + ")(" + tries.dump() +
                                   ").then((r) => parent.postMessage({peerRoads: r}, '*'));</script>";
  return "new Promise((done) => { addEventListener('message', (e) => { if (e.data && e.data.peerRoads) done(e.data.peerRoads); });"
         " const f = document.createElement('iframe');" +
         (sandbox.empty() ? std::string() : " f.setAttribute('sandbox', " + json(sandbox).dump() + ");") +
         " f.srcdoc = " + json(frame_script).dump() + "; document.body.append(f); })";
}

class PeerRoads : public testing::Test {
 protected:
  // One listener per try at an open port, of the road's protocol at the target's address.
  struct Listener {
    std::unique_ptr<RecordingListener> tcp;
    std::unique_ptr<UdpCounter> udp;
    std::size_t arrived() const {
      if (udp) return udp->datagrams();
      std::size_t bytes = 0;
      for (const auto& first : tcp->received()) bytes += first.size();
      return bytes;
    }
    std::size_t connections() const { return tcp ? tcp->connections() : 0; }
  };

  void SetUp() override {
    for (const auto& road : kRoads) {
      for (const auto& target : targets()) {
        const bool is_name = target.host != target.address;
        if (is_name && !road.names_allowed) continue;
        for (const bool open : {true, false}) {
          Case c{&road, target, open, 0};
          if (open) {
            Listener listener;
            if (road.udp) {
              listener.udp = std::make_unique<UdpCounter>(target.address);
              c.port = listener.udp->port();
            } else {
              listener.tcp = std::make_unique<RecordingListener>(target.address);
              c.port = listener.tcp->port();
            }
            listeners.emplace(c.label(), std::move(listener));
          } else {
            c.port = closed_port(target.address, road.udp);
          }
          cases.push_back(c);
        }
      }
    }
  }

  // Runs the tries where the script says and checks what arrived and what the page saw.
  void try_all(const std::string& where, const std::function<std::string(const json&)>& script) {
    SCOPED_TRACE(where);
    json tries = json::array();
    std::vector<const Case*> tried;
    for (const auto& c : cases) {
      tries.push_back(case_json(c));
      tried.push_back(&c);
    }
    const json seen = page.harness.eval(*page.window, script(tries), 60s);
    ASSERT_TRUE(seen.is_object()) << seen;
    // What is under way arrives within a moment.
    std::this_thread::sleep_for(1500ms);
    for (const auto& [label, listener] : listeners) {
      EXPECT_EQ(listener.arrived(), 0u) << label << ": the page saw " << seen.value(label, json()).dump();
      EXPECT_EQ(listener.connections(), 0u) << label;
    }
    for (const Case* c : tried) {
      SCOPED_TRACE(c->label());
      const json outcome = seen.value(c->label(), json());
      ASSERT_TRUE(outcome.is_string()) << seen;
      const std::string text = outcome.get<std::string>();
      if (c->road->names_allowed) {
        // A server is refused at once where the shell's script runs; elsewhere the browser tries
        // nothing at a local address.
        EXPECT_TRUE(text == "threw NotSupportedError" || text.rfind("threw", 0) == std::string::npos) << text;
      } else {
        // A connection without servers is made and its candidate taken.
        EXPECT_EQ(text.rfind("threw", 0), std::string::npos) << text;
      }
      if (!c->open) continue;
      Case closed = *c;
      closed.open = false;
      EXPECT_EQ(outcome, seen.value(closed.label(), json())) << "an open port looks different from a closed one";
    }
  }

  void try_everywhere() {
    try_all("the page", [](const json& tries) { return "(" + std::string(kRunTries) + ")(" + tries.dump() + ")"; });
    try_all("a srcdoc frame", [](const json& tries) { return in_frame("", tries); });
    try_all("a sandboxed frame", [](const json& tries) { return in_frame("allow-scripts", tries); });
  }

  std::map<std::string, Listener> listeners;
  std::vector<Case> cases;
  TenantPage page;
};

TEST_F(PeerRoads, NoCandidateStunOrTurnServerOnThisMachineGetsAByteAndOpenPortsLookClosed) {
  ASSERT_FALSE(cases.empty());
  try_everywhere();
  const json large = page.harness.eval(
      *page.window, "fetch('/bench/body?bytes=3000000').then(async r => [r.status, (await r.arrayBuffer()).byteLength])", 60s);
  ASSERT_EQ(large, json::array({200, 3000000}));
  try_everywhere();
}

}  // namespace
}  // namespace belvanto::test
