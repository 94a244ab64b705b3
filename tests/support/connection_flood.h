#pragma once
// A local process that floods listeners with connections that never ask for anything: as fast as
// it can, it connects to every port it is given and keeps the connection open; some connections
// say nothing, some send the start of a request and stop, some send what no fetch sends or ask
// for a path nobody was given. Each thread holds up to `hold` open and closes its oldest beyond
// that, as a process with a bound on its descriptors does.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/tcp.h"

namespace belvanto::test {

class ConnectionFlood {
 public:
  // `ports` is asked again now and then: a listener that opens later is flooded too.
  ConnectionFlood(std::function<std::vector<std::uint16_t>()> ports, std::size_t hold, int threads)
      : ports_(std::move(ports)) {
    for (int t = 0; t < threads; ++t) threads_.emplace_back([this, hold, t] { flood(hold, t); });
  }
  ~ConnectionFlood() { stop(); }
  ConnectionFlood(const ConnectionFlood&) = delete;
  ConnectionFlood& operator=(const ConnectionFlood&) = delete;

  void stop() {
    stopping_ = true;
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }
  // Connections made so far.
  std::size_t made() const { return made_; }

 private:
  void flood(std::size_t hold, int first) {
    using namespace std::chrono_literals;
    const std::string kinds[] = {"", "GET /", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", "GET /0123",
                                 "GET /" + std::string(64, 'f') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"};
    std::deque<platform::Socket> held;
    std::vector<std::uint16_t> ports;
    auto asked = std::chrono::steady_clock::time_point{};
    for (std::size_t n = static_cast<std::size_t>(first); !stopping_; ++n) {
      if (std::chrono::steady_clock::now() - asked > 100ms) {
        std::lock_guard lock(ports_mutex_);
        ports = ports_();
        asked = std::chrono::steady_clock::now();
      }
      if (ports.empty()) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      auto socket = platform::tcp_connect_loopback(ports[n % ports.size()], 2000ms);
      if (!socket) continue;
      const std::string& kind = kinds[n % std::size(kinds)];
      if (!kind.empty()) static_cast<void>(platform::tcp_send_all(*socket, kind));
      held.push_back(std::move(*socket));
      if (held.size() > hold) held.pop_front();
      ++made_;
    }
  }

  std::mutex ports_mutex_;
  const std::function<std::vector<std::uint16_t>()> ports_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> made_{0};
  std::vector<std::thread> threads_;
};

}  // namespace belvanto::test
