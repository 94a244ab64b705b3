#pragma once
// The road of large answer bodies to the browser beside the pipe. A body handed over in one
// message holds the pipe for as long as the browser takes to read it (seconds for a large one),
// and every other message waits. Instead, the browser is sent to fetch such a body itself, at
// an address that only the shell and the browser know: the relay's listener on 127.0.0.1 at a
// port picked by the system, and a path of 256 random bits for each body. The listener opens
// before the browser starts, which is told its port as an address of the public internet: the
// browser then fetches from it with no permission of the page's origin, while its check of local
// addresses keeps every other loopback port from the page. The same port for UDP is held too. Each body goes once,
// as its bytes arrive from the backend, to the one connection that asks for its path, and only
// while its offer stands; anything else that connects gets no answer. The page never sees the
// address: the browser fetches it in the place of the page's request, and the page's requests to
// loopback addresses are refused by the transport as before.
//
// One listener and one thread serve every body. That thread only waits for its sockets, its
// bodies' bytes and its wake-up; it never blocks on one peer. Connections that have not asked
// yet are watched side by side, any number up to a bound; beyond it the one that has waited
// longest is closed, so that a local process that opens connections without asking (or asks
// slowly, or wrongly) only ever pushes out its own older ones, never a fetch that asks at once.
//
// offer(), withdraw() and stop() never wait for a peer or the network: they change the relay's
// record and wake its thread. stop() joins that thread, which ends at its next wake-up.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "common/body_stream.h"
#include "common/result.h"
#include "platform/tcp.h"

namespace belvanto::webview::devtools {

class BodyRelay {
 public:
  // How long an offered body waits for the browser's connection before it is let go. A page's
  // abort, its leaving, its window's close withdraw the offer at once; this is for an end nobody
  // told of. The browser takes the command that sends it here only after the messages before it
  // on its pipe: beside large uploads on a busy machine that was over a minute. A waiting offer
  // holds no more than its body's window.
  static constexpr std::chrono::seconds kFetchWithin{300};

  BodyRelay() = default;
  ~BodyRelay() { stop(); }
  BodyRelay(const BodyRelay&) = delete;
  BodyRelay& operator=(const BodyRelay&) = delete;

  // Opens the listener and starts the thread; once, before the browser starts. Returns the
  // listener's port on 127.0.0.1.
  Result<std::uint16_t> open();
  // Serves the body, as its bytes arrive, to one fetch of the address returned
  // ("http://127.0.0.1:<port>/<secret>"); the body is let go once served. Fails when the relay
  // is not open (or stopped). Any thread.
  Result<std::string> offer(std::shared_ptr<BodyStream> body);
  // The request the address was for ended another way: the body is let go (a transfer under
  // way is cut). Any thread.
  void withdraw(const std::string& address);
  // Whether this is the address of a body offered and not yet let go. Any thread.
  bool offered(const std::string& address);
  // Lets every body go, closes the listener and joins the thread. No offer is taken afterwards.
  void stop();

  // Connections that have not asked for a body yet, watched at once, at most.
  static std::size_t watched_at_most();

 private:
  struct Offer;
  struct Loop;
  void run();

  std::mutex mutex_;
  bool stopping_ = false;
  std::shared_ptr<platform::SocketWaiter> waiter_;
  platform::Socket listener_;  // the thread's alone while it runs
  platform::Socket udp_twin_;  // the listener's port for UDP, held and never read
  std::string origin_;         // "http://127.0.0.1:<port>"
  // Every standing offer by its path: those not yet asked for, and those going out.
  std::unordered_map<std::string, std::shared_ptr<Offer>> offers_;
  std::thread thread_;
};

}  // namespace belvanto::webview::devtools
