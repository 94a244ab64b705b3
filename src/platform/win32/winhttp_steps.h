#pragma once
// The steps of an exchange over WinHTTP that the exchange made at once and the exchanges side
// by side share: the handles, their opening with the exchange's settings, and the response
// head with its checks.
#include <windows.h>
#include <winhttp.h>

#include <cstdint>
#include <optional>
#include <utility>

#include "platform/http_client.h"

namespace belvanto::platform::winhttp {

// A WinHTTP handle, closed when it goes.
class Internet {
 public:
  Internet() = default;
  explicit Internet(HINTERNET handle) : handle_(handle) {}
  Internet(const Internet&) = delete;
  Internet& operator=(const Internet&) = delete;
  Internet& operator=(Internet&& other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }
  ~Internet() {
    if (handle_ != nullptr) WinHttpCloseHandle(handle_);
  }
  HINTERNET get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  HINTERNET handle_ = nullptr;
};

// The handles of one exchange, declared in opening order, so that they close as request,
// connection, session.
struct Handles {
  Internet session;
  Internet connection;
  Internet request;
};

// For an exchange that must not wait: the session is asynchronous, and the request reports to
// the status callback with the context given. The session and the connection report nothing:
// the request's closing is the last report of the exchange.
struct Notifications {
  WINHTTP_STATUS_CALLBACK callback = nullptr;
  DWORD_PTR context = 0;
};

// The failed call, with the thread's last error.
std::unexpected<Error> call_failed(const char* function);

// Opens the session, the connection and the request with the exchange's timeouts, and with
// cookies, redirects and authentication disabled. What was opened stays in `handles` on a
// failure too; with notifications, a request there reports its closing.
Status open_request(const HttpExchange& exchange, Handles& handles, const Notifications* notifications = nullptr);

struct Head {
  HttpAnswer answer;  // status and raw head
  std::optional<std::uint64_t> declared;
  bool has_body = false;  // not a HEAD, 204 or 304
};
// Once the response head has arrived: its status and raw head, checked for their size and
// length fields; then body_sent and accept_head of the exchange.
Result<Head> take_head(const HttpExchange& exchange, HINTERNET request);
// A body that ended short of the length its head declared is a broken connection, as it is on
// Linux: never an answer taken whole.
Status whole_body(const Head& head, std::size_t size);

}  // namespace belvanto::platform::winhttp
