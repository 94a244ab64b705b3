#include "webview/devtools/body_relay.h"

#include <array>
#include <atomic>
#include <vector>

#include "platform/random.h"
#include "platform/tcp.h"
#include "webview/request_trace.h"

namespace belvanto::webview::devtools {

namespace {

// The browser's request is a few hundred bytes; a longer head is none of its.
constexpr std::size_t kLargestRequestHead = 8192;
// Connections that have not asked for anything yet, watched at once: the browser may open a
// second one beside the one it sends its request on, and may send that request seconds after
// it connected when it is busy; one that only connects never holds up the others.
constexpr std::size_t kWatchedAtMost = 16;
// Pieces of the body between two looks at whether it was withdrawn.
constexpr std::size_t kSendPiece = 1 << 20;
// How often a transfer that waits for its body's bytes looks whether it was withdrawn.
constexpr std::chrono::milliseconds kLookAtWithdrawal{500};

Result<std::string> random_path() {
  std::array<std::uint8_t, 32> bits{};
  if (auto drawn = platform::system_random(bits); !drawn) return fail(drawn.error());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string path = "/";
  for (const auto byte : bits) {
    path.push_back(kHex[byte >> 4]);
    path.push_back(kHex[byte & 15]);
  }
  return path;
}

}  // namespace

struct BodyRelay::Offer {
  std::string path;
  std::string address;
  std::uint16_t port = 0;
  platform::Socket listener;
  std::shared_ptr<BodyStream> body;
  std::chrono::steady_clock::time_point fetch_by;
  std::thread thread;
  std::atomic<bool> finished{false};
  std::atomic<bool> withdrawn{false};
  std::mutex mutex;  // guards serving
  platform::Socket* serving = nullptr;  // the browser's connection while the body goes out
};

Result<std::string> BodyRelay::offer(std::shared_ptr<BodyStream> body) {
  auto offer = std::make_shared<Offer>();
  ASSIGN_OR_RETURN(offer->path, random_path());
  ASSIGN_OR_RETURN(offer->listener, platform::tcp_listen_loopback(0));
  ASSIGN_OR_RETURN(offer->port, platform::tcp_local_port(offer->listener));
  offer->address = "http://127.0.0.1:" + std::to_string(offer->port) + offer->path;
  offer->body = std::move(body);
  offer->fetch_by = std::chrono::steady_clock::now() + kFetchWithin;
  std::lock_guard lock(mutex_);
  if (stopping_) return fail("Browser ist beendet");
  offer->thread = std::thread([this, offer] { serve(offer); });
  offers_.push_back(offer);
  if (!sweeper_.joinable()) {
    sweeper_ = std::thread([this] {
      BELVANTO_TRACE(name_trace_thread("body relay sweeper");)
      std::unique_lock lock(mutex_);
      while (!stopped_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; })) {
        lock.unlock();
        reap_finished();
        lock.lock();
      }
    });
  }
  return offer->address;
}

void BodyRelay::serve(const std::shared_ptr<Offer>& offer) {
  BELVANTO_TRACE(name_trace_thread("body relay");)
  // Every connection is watched until it has sent its request's head: the first that asks for
  // the path gets the body, the others are closed, until the offer is withdrawn or runs out of
  // time.
  struct Watched {
    platform::Socket socket;
    std::string head;
  };
  std::vector<Watched> watched;
  platform::Socket connection;
  const std::string asked = "GET " + offer->path + " HTTP/1.";
  while (!offer->withdrawn && !connection.valid()) {
    const auto now = std::chrono::steady_clock::now();
    if (now > offer->fetch_by) break;
    std::vector<const platform::Socket*> sockets{&offer->listener};
    for (const auto& w : watched) sockets.push_back(&w.socket);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(offer->fetch_by - now);
    auto ready = platform::tcp_wait_readable(sockets, std::min(left, std::chrono::milliseconds(1000)) + std::chrono::milliseconds(1));
    if (!ready) break;
    if (!*ready) continue;
    if (**ready == 0) {
      auto accepted = platform::tcp_accept(offer->listener);
      if (!accepted) break;
      if (offer->withdrawn) break;
      // The longest silent one gives way to the newest.
      if (watched.size() >= kWatchedAtMost) watched.erase(watched.begin());
      watched.push_back({std::move(*accepted), {}});
      continue;
    }
    const auto at = watched.begin() + static_cast<std::ptrdiff_t>(**ready - 1);
    char buffer[1024];
    auto got = platform::tcp_receive(at->socket, buffer, sizeof buffer);
    if (!got || *got == 0) {
      watched.erase(at);
      continue;
    }
    at->head.append(buffer, *got);
    const bool whole = at->head.find("\r\n\r\n") != std::string::npos;
    if (!whole && at->head.size() <= kLargestRequestHead) continue;
    if (whole && at->head.starts_with(asked)) connection = std::move(at->socket);
    watched.erase(at);
  }
  watched.clear();
  offer->listener.close();
  if (connection.valid() && !offer->withdrawn) {
    {
      std::lock_guard lock(offer->mutex);
      offer->serving = &connection;
    }
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                             std::to_string(offer->body->length()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    // Sends while the offer stands: a reader that stops reading never holds the thread for
    // longer than a look at the withdrawal.
    const auto send = [&](std::string_view bytes) {
      while (!bytes.empty()) {
        if (offer->withdrawn) return false;
        auto sent = platform::tcp_send_within(connection, bytes.substr(0, kSendPiece), kLookAtWithdrawal);
        if (!sent) return false;
        bytes.remove_prefix(*sent);
      }
      return true;
    };
    bool sent = send(head);
    // The bytes go as they arrive; a body that fails on its way ends the connection short, and
    // the browser fails the page's request.
    std::size_t at = 0;
    while (sent && !offer->withdrawn) {
      const auto piece = offer->body->wait_beyond(at, kLookAtWithdrawal);
      if (piece.failed) break;
      sent = send(piece.bytes);
      at += piece.bytes.size();
      if (piece.ended) break;
    }
    platform::tcp_shutdown_send(connection);
    std::lock_guard lock(offer->mutex);
    offer->serving = nullptr;
  }
  connection.close();
  // The body's room in the budget goes back now.
  offer->body.reset();
  offer->finished = true;
}

void BodyRelay::wake(Offer& offer) {
  offer.withdrawn = true;
  {
    // A transfer under way sees it before its next piece.
    std::lock_guard lock(offer.mutex);
    if (offer.serving != nullptr) return;
  }
  // A thread that waits for its connection is woken by one.
  if (!offer.finished) static_cast<void>(platform::tcp_connect_loopback(offer.port, std::chrono::seconds(1)));
}

void BodyRelay::withdraw(const std::string& address) {
  std::shared_ptr<Offer> found;
  {
    std::lock_guard lock(mutex_);
    for (const auto& offer : offers_) {
      if (offer->address == address) found = offer;
    }
  }
  if (found) wake(*found);
}

void BodyRelay::reap_finished() {
  std::list<std::shared_ptr<Offer>> ended;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mutex_);
    for (auto it = offers_.begin(); it != offers_.end();) {
      if ((*it)->finished) {
        ended.push_back(std::move(*it));
        it = offers_.erase(it);
      } else {
        ++it;
      }
    }
    // Bodies the browser never came for (their request went with its page) are let go.
    for (const auto& offer : offers_) {
      std::lock_guard serving(offer->mutex);
      if (offer->serving == nullptr && now > offer->fetch_by && !offer->withdrawn) offer->withdrawn = true;
    }
  }
  for (auto& offer : ended) {
    if (offer->thread.joinable()) offer->thread.join();
  }
  std::list<std::shared_ptr<Offer>> late;
  {
    std::lock_guard lock(mutex_);
    for (const auto& offer : offers_) {
      if (offer->withdrawn && !offer->finished) late.push_back(offer);
    }
  }
  for (const auto& offer : late) wake(*offer);
}

void BodyRelay::stop() {
  std::list<std::shared_ptr<Offer>> all;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopped_.notify_all();
  if (sweeper_.joinable()) sweeper_.join();
  {
    std::lock_guard lock(mutex_);
    all.swap(offers_);
  }
  for (const auto& offer : all) wake(*offer);
  for (const auto& offer : all) {
    if (offer->thread.joinable()) offer->thread.join();
  }
}

}  // namespace belvanto::webview::devtools
