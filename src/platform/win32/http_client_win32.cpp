// The exchange over WinHTTP, synchronously, with cookies, redirects and authentication
// disabled; every handle opened is closed on every path. The steps it shares with the
// exchanges side by side are here too.
#include <windows.h>
#include <winhttp.h>

#include <cstring>
#include <utility>
#include <vector>

#include "platform/http_client.h"
#include "platform/win32/wide.h"
#include "platform/win32/winhttp_steps.h"

namespace belvanto::platform {

namespace winhttp {

std::unexpected<Error> call_failed(const char* function) {
  // Taken first, before anything else can change it.
  const auto code = static_cast<Win32Code>(GetLastError());
  // The Win32 error is tagged with the failing function's name.
  return fail_at(function, Error(Error::Kind::win32, code));
}

namespace {

DWORD milliseconds(std::chrono::milliseconds value) { return static_cast<DWORD>(value.count()); }

}  // namespace

Status open_request(const HttpExchange& exchange, Handles& handles, const Notifications* notifications) {
  // Passing notifications opens the session in asynchronous mode; with no notifications every
  // later call blocks. No proxy is used.
  handles.session = Internet(WinHttpOpen(widen(exchange.user_agent).c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                         WINHTTP_NO_PROXY_BYPASS, notifications != nullptr ? WINHTTP_FLAG_ASYNC : 0));
  if (!handles.session) return call_failed("WinHttpOpen");
  if (!WinHttpSetTimeouts(handles.session.get(), static_cast<int>(milliseconds(exchange.timeouts.resolve)),
                          static_cast<int>(milliseconds(exchange.timeouts.connect)),
                          static_cast<int>(milliseconds(exchange.timeouts.send)),
                          static_cast<int>(milliseconds(exchange.timeouts.receive)))) {
    return call_failed("WinHttpSetTimeouts");
  }
  // Always connects to loopback on the exchange's port; open-request flags 0 mean plain HTTP,
  // without TLS.
  handles.connection = Internet(WinHttpConnect(handles.session.get(), L"127.0.0.1", exchange.port, 0));
  if (!handles.connection) return call_failed("WinHttpConnect");
  const std::wstring verb = widen(exchange.method);
  const std::wstring object = widen(exchange.target);
  handles.request = Internet(WinHttpOpenRequest(handles.connection.get(), verb.c_str(), object.c_str(), nullptr,
                                                WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, 0));
  if (!handles.request) return call_failed("WinHttpOpenRequest");
  if (notifications != nullptr) {
    // Until the callback is there, the request reports nothing: a failure here closes it unheard.
    const auto unheard = [&](const char* function) {
      auto failed = call_failed(function);
      // Resetting the request closes its handle while no callback is installed yet.
      handles.request = Internet();
      return failed;
    };
    // This value comes back to the status callback with each report on the request.
    DWORD_PTR context = notifications->context;
    if (!WinHttpSetOption(handles.request.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
      return unheard("WinHttpSetOption");
    }
    if (WinHttpSetStatusCallback(handles.request.get(), notifications->callback,
                                 WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
                                 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
      return unheard("WinHttpSetStatusCallback");
    }
  }
  DWORD disabled = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_AUTHENTICATION;
  if (!WinHttpSetOption(handles.request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof disabled)) {
    return call_failed("WinHttpSetOption");
  }
  return {};
}

Result<Head> take_head(const HttpExchange& exchange, HINTERNET request) {
  DWORD status = 0;
  DWORD status_size = sizeof status;
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                           &status, &status_size, WINHTTP_NO_HEADER_INDEX)) {
    return call_failed("WinHttpQueryHeaders");
  }

  // Only the size: this call fails by design.
  DWORD head_size = 0;
  WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                      &head_size, WINHTTP_NO_HEADER_INDEX);
  // head_size is in bytes; zero means the size query failed, and a head over max_head_bytes is
  // refused before any allocation.
  if (head_size == 0 || head_size > exchange.max_head_bytes) {
    return fail(Error(Error::Kind::head_size, 0));
  }
  // Bytes are rounded up to wide characters, e.g. 301 bytes gives 151 wchar_t.
  std::vector<wchar_t> head((head_size + 1) / 2, L'\0');
  DWORD filled = static_cast<DWORD>(head.size() * sizeof(wchar_t));
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, head.data(), &filled,
                           WINHTTP_NO_HEADER_INDEX)) {
    return call_failed("WinHttpQueryHeaders");
  }
  // The size counted the terminator, so trailing NULs are trimmed before narrowing.
  std::wstring_view head_text(head.data(), head.size());
  while (!head_text.empty() && head_text.back() == L'\0') head_text.remove_suffix(1);
  Head taken;
  taken.answer.status = status;
  taken.answer.raw_head = narrow(head_text);
  ASSIGN_OR_RETURN(taken.declared, declared_body_length(taken.answer.raw_head));
  // The request was sent whole before its answer's head was read.
  if (exchange.body_sent) exchange.body_sent();
  if (exchange.accept_head && !exchange.accept_head(taken.answer.raw_head)) {
    return fail(Error(Error::Kind::head_refused, 0));
  }
  // HEAD answers, 204 and 304 carry no body under HTTP, whatever length they declare.
  taken.has_body = exchange.method != "HEAD" && status != 204 && status != 304;
  return taken;
}

Status whole_body(const Head& head, std::size_t size) {
  // A body shorter than its declared length is reported as a WinHttpReadData connection error; a
  // body with no declared length passes at any size.
  if (head.has_body && head.declared && size < *head.declared) {
    return fail_at("WinHttpReadData", Error(Error::Kind::win32, kWinHttpConnectionError));
  }
  return {};
}

}  // namespace winhttp

using winhttp::call_failed;

Result<HttpAnswer> http_exchange(const HttpExchange& exchange) {
  winhttp::Handles handles;
  TRY(winhttp::open_request(exchange, handles));
  const std::wstring headers = widen(exchange.header_block);
  const auto body_length = static_cast<DWORD>(exchange.body.size());
  // The whole body goes with the send, its total length equal to the data given, so no
  // WinHttpWriteData follows.
  void* body = exchange.body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(exchange.body.data());
  if (!WinHttpSendRequest(handles.request.get(), headers.c_str(), static_cast<DWORD>(headers.size()), body, body_length,
                          body_length, 0)) {
    return call_failed("WinHttpSendRequest");
  }
  if (!WinHttpReceiveResponse(handles.request.get(), nullptr)) return call_failed("WinHttpReceiveResponse");
  ASSIGN_OR_RETURN(winhttp::Head head, winhttp::take_head(exchange, handles.request.get()));

  // The body's memory is taken (and held against the budget) once its length is known; an
  // answer without a body takes none.
  AnswerBody answer_body(exchange.body_budget, exchange.max_body_bytes);
  if (head.has_body) answer_body.expect(head.declared, exchange.body_stream);

  std::vector<char> piece(exchange.read_piece);
  for (;;) {
    std::memset(piece.data(), 0, piece.size());
    DWORD read = 0;
    if (!WinHttpReadData(handles.request.get(), piece.data(), static_cast<DWORD>(piece.size()), &read)) {
      return call_failed("WinHttpReadData");
    }
    // A successful read of zero bytes ends the body in synchronous mode.
    if (read == 0) break;
    const auto offered = answer_body.offer(std::string_view(piece.data(), read));
    if (offered == AnswerBody::Offered::no_room) return fail(Error(Error::Kind::body_room, 0));
    // Every outcome other than taken or no_room, including a deferred one, fails as body_size.
    if (offered != AnswerBody::Offered::taken) return fail(Error(Error::Kind::body_size, 0));
  }
  // The length check runs only after the last read, once the full size is known.
  TRY(winhttp::whole_body(head, answer_body.size()));
  HttpAnswer answer = std::move(head.answer);
  answer.body = answer_body.take_bytes();
  answer.body_lease = answer_body.take_lease();
  return answer;
}

}  // namespace belvanto::platform
