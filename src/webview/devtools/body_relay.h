#pragma once
// The road of large answer bodies to the browser beside the pipe. A body handed over in one
// message holds the pipe for as long as the browser takes to read it (seconds for a large one),
// and every other message waits. Instead, the browser is sent to fetch such a body itself, at
// an address that only the shell and the browser know: a listener of its own on 127.0.0.1 with
// a port picked by the system, and a path of 256 random bits. The listener serves that one
// body, as its bytes arrive from the backend, to the one connection that asks for its path,
// then closes; anything else that connects is closed without an answer. The page never sees the address: the browser fetches it in the
// place of the page's request, and the page's requests to loopback addresses are refused by the
// transport as before.
//
// The relay owns one thread per offered body; each ends when its body was served, withdrawn,
// or not fetched in time. A sweeper thread of the relay joins them as they end; stop() wakes
// and joins all.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/body_stream.h"
#include "common/result.h"

namespace belvanto::webview::devtools {

class BodyRelay {
 public:
  // How long an offered body waits for the browser's connection before it is let go.
  static constexpr std::chrono::seconds kFetchWithin{60};

  BodyRelay() = default;
  ~BodyRelay() { stop(); }
  BodyRelay(const BodyRelay&) = delete;
  BodyRelay& operator=(const BodyRelay&) = delete;

  // Serves the body, as its bytes arrive, to one fetch of the address returned
  // ("http://127.0.0.1:<port>/<secret>"); the body is let go once served. Any thread.
  Result<std::string> offer(std::shared_ptr<BodyStream> body);
  // The request the address was for ended another way: the body is let go (a transfer under
  // way is cut). Any thread.
  void withdraw(const std::string& address);
  // Lets every body go and joins the threads. No offer is taken afterwards.
  void stop();

 private:
  struct Offer;
  void serve(const std::shared_ptr<Offer>& offer);
  void wake(Offer& offer);
  void reap_finished();

  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::list<std::shared_ptr<Offer>> offers_;
  // Lets go of the bodies that were not fetched in time and joins the threads that ended.
  std::thread sweeper_;
};

}  // namespace belvanto::webview::devtools
