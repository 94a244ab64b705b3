// The exchange over WinHTTP, synchronously, with cookies, redirects and authentication
// disabled; every handle opened is closed on every path.
#include <windows.h>
#include <winhttp.h>

#include <cstring>
#include <utility>
#include <vector>

#include "platform/http_client.h"
#include "platform/win32/wide.h"

namespace belvanto::platform {

namespace {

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

std::unexpected<Error> call_failed(const char* function) {
  // Taken first, before anything else can change it.
  const auto code = static_cast<Win32Code>(GetLastError());
  return fail_at(function, Error(Error::Kind::win32, code));
}

DWORD milliseconds(std::chrono::milliseconds value) { return static_cast<DWORD>(value.count()); }

}  // namespace

Result<HttpAnswer> http_exchange(const HttpExchange& exchange) {
  // Declared in opening order, so that they close as request, connection, session.
  Internet session, connection, request;

  session = Internet(WinHttpOpen(widen(exchange.user_agent).c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                 WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return call_failed("WinHttpOpen");
  if (!WinHttpSetTimeouts(session.get(), static_cast<int>(milliseconds(exchange.timeouts.resolve)),
                          static_cast<int>(milliseconds(exchange.timeouts.connect)),
                          static_cast<int>(milliseconds(exchange.timeouts.send)),
                          static_cast<int>(milliseconds(exchange.timeouts.receive)))) {
    return call_failed("WinHttpSetTimeouts");
  }
  connection = Internet(WinHttpConnect(session.get(), L"127.0.0.1", exchange.port, 0));
  if (!connection) return call_failed("WinHttpConnect");
  const std::wstring verb = widen(exchange.method);
  const std::wstring object = widen(exchange.target);
  request = Internet(WinHttpOpenRequest(connection.get(), verb.c_str(), object.c_str(), nullptr, WINHTTP_NO_REFERER,
                                        WINHTTP_DEFAULT_ACCEPT_TYPES, 0));
  if (!request) return call_failed("WinHttpOpenRequest");
  DWORD disabled = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_AUTHENTICATION;
  if (!WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof disabled)) {
    return call_failed("WinHttpSetOption");
  }
  const std::wstring headers = widen(exchange.header_block);
  const auto body_length = static_cast<DWORD>(exchange.body.size());
  void* body = exchange.body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(exchange.body.data());
  if (!WinHttpSendRequest(request.get(), headers.c_str(), static_cast<DWORD>(headers.size()), body, body_length, body_length, 0)) {
    return call_failed("WinHttpSendRequest");
  }
  if (!WinHttpReceiveResponse(request.get(), nullptr)) return call_failed("WinHttpReceiveResponse");

  DWORD status = 0;
  DWORD status_size = sizeof status;
  if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                           &status, &status_size, WINHTTP_NO_HEADER_INDEX)) {
    return call_failed("WinHttpQueryHeaders");
  }

  // Only the size: this call fails by design.
  DWORD head_size = 0;
  WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                      &head_size, WINHTTP_NO_HEADER_INDEX);
  if (head_size == 0 || head_size > exchange.max_head_bytes) {
    return fail(Error(Error::Kind::head_size, 0));
  }
  std::vector<wchar_t> head((head_size + 1) / 2, L'\0');
  DWORD filled = static_cast<DWORD>(head.size() * sizeof(wchar_t));
  if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, head.data(), &filled,
                           WINHTTP_NO_HEADER_INDEX)) {
    return call_failed("WinHttpQueryHeaders");
  }
  std::wstring_view head_text(head.data(), head.size());
  while (!head_text.empty() && head_text.back() == L'\0') head_text.remove_suffix(1);
  HttpAnswer answer;
  answer.status = status;
  answer.raw_head = narrow(head_text);
  ASSIGN_OR_RETURN(const auto declared, declared_body_length(answer.raw_head));
  // WinHttpSendRequest returned: it has sent the whole body.
  if (exchange.body_sent) exchange.body_sent();
  if (exchange.accept_head && !exchange.accept_head(answer.raw_head)) {
    return fail(Error(Error::Kind::head_refused, 0));
  }
  // The body's memory is taken (and held against the budget) once its length is known; an
  // answer without a body takes none.
  AnswerBody answer_body(exchange.body_budget, exchange.max_body_bytes);
  if (exchange.method != "HEAD" && status != 204 && status != 304) answer_body.expect(declared, exchange.body_stream);

  std::vector<char> piece(exchange.read_piece);
  for (;;) {
    std::memset(piece.data(), 0, piece.size());
    DWORD read = 0;
    if (!WinHttpReadData(request.get(), piece.data(), static_cast<DWORD>(piece.size()), &read)) {
      return call_failed("WinHttpReadData");
    }
    if (read == 0) break;
    if (!answer_body.append(std::string_view(piece.data(), read))) return fail(Error(Error::Kind::body_size, 0));
  }
  answer.body = answer_body.take_bytes();
  answer.body_lease = answer_body.take_lease();
  return answer;
}

}  // namespace belvanto::platform
