#include "webview/devtools/body_relay.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <list>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/random.h"
#include "webview/request_trace.h"

namespace belvanto::webview::devtools {

namespace {

using Clock = std::chrono::steady_clock;

// What a fetch of one body sends first: "GET /<64 hex digits> HTTP/1.", then the rest of its head.
constexpr std::string_view kAskStart = "GET /";
constexpr std::size_t kSecretDigits = 64;
constexpr std::string_view kAskEnd = " HTTP/1.";
// The browser's request is a few hundred bytes; a longer head is none of its.
constexpr std::size_t kLargestRequestHead = 8192;
// Bytes that one connection sends before the others have their turn.
constexpr std::size_t kSendTurn = 4 << 20;
// Connections taken from the listener before the others have their turn.
constexpr std::size_t kAcceptTurn = 64;
// Ports tried for one whose UDP twin is free as well.
constexpr int kTwinAttempts = 16;
// How long the listener rests when the process has no room for another connection.
constexpr std::chrono::milliseconds kNoRoomRest{100};

Result<std::string> random_path() {
  std::array<std::uint8_t, kSecretDigits / 2> bits{};
  if (auto drawn = platform::system_random(bits); !drawn) return fail(drawn.error());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string path = "/";
  for (const auto byte : bits) {
    path.push_back(kHex[byte >> 4]);
    path.push_back(kHex[byte & 15]);
  }
  return path;
}

// Whether the bytes a connection has sent can still begin a fetch of a body.
bool may_ask(std::string_view head) {
  const std::size_t line = kAskStart.size() + kSecretDigits + kAskEnd.size();
  for (std::size_t i = 0; i < head.size() && i < line; ++i) {
    const char c = head[i];
    if (i < kAskStart.size()) {
      if (c != kAskStart[i]) return false;
    } else if (i < kAskStart.size() + kSecretDigits) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    } else if (c != kAskEnd[i - kAskStart.size() - kSecretDigits]) {
      return false;
    }
  }
  return true;
}

}  // namespace

struct BodyRelay::Offer {
  // An offer that goes before its body went out whole (withdrawn, cut, never fetched, the relay
  // stopped): nobody reads the rest, and its writer stops.
  ~Offer() {
    if (body) body->abandon();
  }
  std::string path;
  std::shared_ptr<BodyStream> body;
  Clock::time_point fetch_by;
  bool asked = false;  // under the relay's mutex: a connection has asked for it
  std::atomic<bool> withdrawn{false};
  // Set by the relay's thread when it has sent every byte that has arrived; the body's next
  // change wakes the thread then, and no other does.
  std::atomic<bool> starved{false};
  std::shared_ptr<platform::SocketWaiter> waiter;
};

std::size_t BodyRelay::watched_at_most() {
  // A quarter of the process's descriptors: the rest of the shell keeps room for its files,
  // pipes and connections however many connections come.
  return std::clamp<std::size_t>(platform::tcp_open_sockets_at_most() / 4, 16, 4096);
}

Result<std::uint16_t> BodyRelay::open() {
  std::lock_guard lock(mutex_);
  if (stopping_) return fail("Browser ist beendet");
  if (thread_.joinable()) return fail("Die Ablage für große Antworten ist schon offen");
  ASSIGN_OR_RETURN(auto waiter, platform::SocketWaiter::create());
  // The browser counts the port as a public address for every protocol: a page's WebTransport
  // may send datagrams to its UDP twin. The relay holds that one too, so that they reach no
  // other process; a port whose twin is taken is given back for another.
  platform::Socket listener;
  std::uint16_t port = 0;
  for (int attempt = 1;; ++attempt) {
    ASSIGN_OR_RETURN(listener, platform::tcp_listen_loopback(0));
    ASSIGN_OR_RETURN(port, platform::tcp_local_port(listener));
    auto twin = platform::udp_hold_loopback(port);
    if (twin) {
      udp_twin_ = std::move(*twin);
      break;
    }
    if (attempt == kTwinAttempts) return fail(twin.error());
  }
  TRY(waiter->add(listener));
  waiter_ = std::move(waiter);
  listener_ = std::move(listener);
  origin_ = "http://127.0.0.1:" + std::to_string(port);
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& error) {
    listener_.close();
    return fail_win32(static_cast<platform::Win32Code>(error.code().value()), error.what());
  }
  return port;
}

Result<std::string> BodyRelay::offer(std::shared_ptr<BodyStream> body) {
  auto offer = std::make_shared<Offer>();
  ASSIGN_OR_RETURN(offer->path, random_path());
  offer->body = std::move(body);
  offer->fetch_by = Clock::now() + kFetchWithin;
  std::lock_guard lock(mutex_);
  if (stopping_) return fail("Browser ist beendet");
  if (!thread_.joinable()) return fail("Die Ablage für große Antworten ist nicht offen");
  offer->waiter = waiter_;
  // Before anyone can ask for the body, so that no change of it goes unnoticed.
  offer->body->on_change([weak = std::weak_ptr<Offer>(offer)] {
    if (auto held = weak.lock(); held && held->starved.exchange(false)) held->waiter->wake();
  });
  offers_[offer->path] = offer;
  return origin_ + offer->path;
}

bool BodyRelay::offered(const std::string& address) {
  std::lock_guard lock(mutex_);
  return !origin_.empty() && address.starts_with(origin_) && offers_.contains(address.substr(origin_.size()));
}

void BodyRelay::withdraw(const std::string& address) {
  std::shared_ptr<Offer> gone;
  {
    std::lock_guard lock(mutex_);
    if (origin_.empty() || !address.starts_with(origin_)) return;
    const auto it = offers_.find(address.substr(origin_.size()));
    if (it == offers_.end()) return;
    gone = std::move(it->second);
    offers_.erase(it);
    gone->withdrawn = true;
    // Not asked for yet: the body goes back with `gone`, here.
    if (!gone->asked) return;
  }
  // Going out: the thread cuts the transfer and lets the body go.
  gone->waiter->wake();
}

void BodyRelay::stop() {
  std::unordered_map<std::string, std::shared_ptr<Offer>> all;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    all.swap(offers_);
  }
  for (const auto& [path, offer] : all) offer->withdrawn = true;
  if (waiter_) waiter_->wake();
  if (thread_.joinable()) thread_.join();
  listener_.close();
  udp_twin_.close();
}

// The thread's own state: the connections it watches and the transfers under way, and one step
// of its loop per method.
struct BodyRelay::Loop {
  // A connection that has not asked for a body yet, with what it has sent.
  struct Watched {
    platform::Socket socket;
    std::string head;
  };
  // A body going out on the connection that asked for it.
  struct Serving {
    platform::Socket socket;
    std::shared_ptr<Offer> offer;
    std::string head;
    std::size_t head_sent = 0;
    std::size_t body_sent = 0;
  };
  enum class Next { send, wait, end };

  explicit Loop(BodyRelay& r) : relay(r) {}
  std::optional<Clock::time_point> let_go_unfetched(Clock::time_point now);
  Next next_of(Serving& s);
  std::list<Serving>::iterator finish(std::list<Serving>::iterator it);
  void take_asks();
  void send_turns();
  void accept_connections();

  BodyRelay& relay;
  std::list<Watched> watched;  // the longest waiting first
  std::list<Serving> serving;
  const std::size_t bound = watched_at_most();
  Clock::time_point listener_rests_until{};
  // What the last wait was asked, in this order: the listener, the connections watched, then the
  // transfers, from first_transfer on.
  std::vector<platform::SocketWaiter::Watch> watches;
  std::size_t first_transfer = 1;
  char buffer[4096];
};

// Bodies the browser never came for (their request went with its page) are let go. The time of
// the next such end (none due: a day away, so that a relay at rest sleeps until an offer or a
// connection wakes it); nothing once the relay stops.
std::optional<Clock::time_point> BodyRelay::Loop::let_go_unfetched(Clock::time_point now) {
  auto next = now + std::chrono::hours(24);
  std::vector<std::shared_ptr<Offer>> let_go;  // their bodies go back outside the lock
  std::lock_guard lock(relay.mutex_);
  if (relay.stopping_) return std::nullopt;
  for (auto it = relay.offers_.begin(); it != relay.offers_.end();) {
    if (it->second->asked) {
      ++it;
    } else if (now >= it->second->fetch_by) {
      let_go.push_back(std::move(it->second));
      it = relay.offers_.erase(it);
    } else {
      next = std::min(next, it->second->fetch_by);
      ++it;
    }
  }
  return next;
}

// What a transfer has to send now; nothing when it waits for its body's bytes. A body that
// failed, or one sent whole, ends its transfer.
BodyRelay::Loop::Next BodyRelay::Loop::next_of(Serving& s) {
  if (s.offer->withdrawn) return Next::end;
  if (s.head_sent < s.head.size()) return Next::send;
  // Marked before the look: a change after it wakes the thread.
  s.offer->starved = true;
  const auto piece = s.offer->body->wait_beyond(s.body_sent, std::chrono::milliseconds(0));
  if (piece.failed) return Next::end;
  if (!piece.bytes.empty()) {
    s.offer->starved = false;
    return Next::send;
  }
  return piece.ended ? Next::end : Next::wait;
}

// The transfer ends, whole or cut: the connection closes and the body's room goes back.
std::list<BodyRelay::Loop::Serving>::iterator BodyRelay::Loop::finish(std::list<Serving>::iterator it) {
  platform::tcp_shutdown_send(it->socket);
  {
    std::lock_guard lock(relay.mutex_);
    const auto found = relay.offers_.find(it->offer->path);
    if (found != relay.offers_.end() && found->second == it->offer) relay.offers_.erase(found);
  }
  return serving.erase(it);
}

// What the connections that have not asked yet sent. Runs before any new connection is taken:
// a fetch that asks at once is never pushed out by those that come after it.
void BodyRelay::Loop::take_asks() {
  std::size_t at = 1;
  for (auto it = watched.begin(); it != watched.end(); ++at) {
    if (!watches[at].readable) {
      ++it;
      continue;
    }
    const std::size_t room = kLargestRequestHead + 1 - it->head.size();
    auto got = platform::tcp_receive_now(it->socket, buffer, std::min(sizeof buffer, room));
    if (got && !*got) {
      ++it;
      continue;
    }
    if (!got || **got == 0) {
      it = watched.erase(it);
      continue;
    }
    it->head.append(buffer, **got);
    if (!may_ask(it->head) || it->head.size() > kLargestRequestHead) {
      it = watched.erase(it);
      continue;
    }
    if (it->head.find("\r\n\r\n") == std::string::npos) {
      ++it;
      continue;
    }
    std::shared_ptr<Offer> asked;
    {
      std::lock_guard lock(relay.mutex_);
      const auto found = relay.offers_.find(it->head.substr(kAskStart.size() - 1, kSecretDigits + 1));
      if (found != relay.offers_.end() && !found->second->asked && !found->second->withdrawn) {
        found->second->asked = true;  // served once: nobody else gets this body
        asked = found->second;
      }
    }
    if (asked) {
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                         std::to_string(asked->body->length()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
      serving.push_back({std::move(it->socket), std::move(asked), std::move(head)});
    }
    it = watched.erase(it);
  }
}

// Each transfer that was watched sends its turn. One added by take_asks() just now is not among
// the watches yet: it sends at the next turn.
void BodyRelay::Loop::send_turns() {
  auto watch = watches.begin() + static_cast<std::ptrdiff_t>(first_transfer);
  for (auto it = serving.begin(); it != serving.end() && watch != watches.end(); ++watch) {
    bool ended = false;
    if (watch->readable) {
      // A browser that gave up the fetch has closed its side.
      auto got = platform::tcp_receive_now(it->socket, buffer, sizeof buffer);
      ended = !got || (*got && **got == 0);
    }
    std::size_t turn = kSendTurn;
    while (!ended && watch->writable && turn > 0) {
      std::string_view bytes;
      bool body = false;
      if (it->head_sent < it->head.size()) {
        bytes = std::string_view(it->head).substr(it->head_sent);
      } else {
        const auto piece = it->offer->body->wait_beyond(it->body_sent, std::chrono::milliseconds(0));
        ended = piece.failed;
        bytes = piece.bytes;
        body = true;
      }
      if (ended || bytes.empty()) break;
      auto sent = platform::tcp_send_now(it->socket, bytes.substr(0, turn));
      if (!sent) ended = true;
      if (ended || *sent == 0) break;
      (body ? it->body_sent : it->head_sent) += *sent;
      turn -= std::min(turn, *sent);
    }
    it = ended ? finish(it) : std::next(it);
  }
}

// New connections, a turn of them; beyond the bound the one silent longest is closed.
void BodyRelay::Loop::accept_connections() {
  for (std::size_t taken = 0; taken < kAcceptTurn; ++taken) {
    auto accepted = platform::tcp_accept_now(relay.listener_);
    if (!accepted) {
      // No descriptor left for it: the longest silent connection makes room, or the listener
      // rests a moment.
      if (!watched.empty()) {
        watched.pop_front();
      } else {
        listener_rests_until = Clock::now() + kNoRoomRest;
      }
      return;
    }
    if (!*accepted) return;
    if (!relay.waiter_->add(**accepted)) continue;
    watched.push_back({std::move(**accepted), {}});
    if (watched.size() > bound) watched.pop_front();
  }
}

void BodyRelay::run() {
  BELVANTO_TRACE(name_trace_thread("body relay");)
  Loop loop(*this);
  for (;;) {
    const auto now = Clock::now();
    auto wake_by = loop.let_go_unfetched(now);
    if (!wake_by) break;

    auto& watches = loop.watches;
    watches.clear();
    const bool listening = now >= loop.listener_rests_until;
    watches.push_back({&listener_, listening, false});
    if (!listening) wake_by = std::min(*wake_by, loop.listener_rests_until);
    for (const auto& w : loop.watched) watches.push_back({&w.socket, true, false});
    loop.first_transfer = watches.size();
    for (auto it = loop.serving.begin(); it != loop.serving.end();) {
      const auto next = loop.next_of(*it);
      if (next == Loop::Next::end) {
        it = loop.finish(it);
        continue;
      }
      // Read as well: a browser that gave up the fetch closes its side.
      watches.push_back({&it->socket, true, next == Loop::Next::send});
      ++it;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake_by - now);
    if (!waiter_->wait(watches, std::max(left, std::chrono::milliseconds(0)))) {
      // Nothing to wait with: the thread looks again a little later, and stop() still ends it.
      std::this_thread::sleep_for(kNoRoomRest);
      continue;
    }
    loop.take_asks();
    loop.send_turns();
    if (watches[0].readable) loop.accept_connections();
  }
}

}  // namespace belvanto::webview::devtools
