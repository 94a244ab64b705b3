#pragma once
// The worker half of the request transport: one request sent to the tenant's backend at
// 127.0.0.1 and its port, the answer's head converted for the web view (redirects to the
// backend turned back to the app origin), and the answer given to the web view right from the
// thread that ended the exchange: no step of a request waits for the UI thread.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "web_transport/transport_types.h"

namespace belvanto {

// The largest raw head taken, in bytes as WinHTTP reports its size.
inline constexpr std::size_t kMaxResponseHead = kLargestHead;
inline constexpr const char* kTransportUserAgent = "Belvanto-local";
inline constexpr const char* kInvalidResponseHead = "Ungültige Antwortheader";
inline constexpr const char* kInvalidResponseHeader = "Ungültiger Antwortheader";
inline constexpr const char* kInvalidRedirect = "Ungültige Weiterleitung";
inline constexpr const char* kResponseTooLarge = "Antwort ist zu groß";
inline constexpr const char* kInvalidResponseLength = "Ungültige Antwortlänge";
// The shell's answer in the place of one whose body finds no room beside what the answers in
// flight hold (it never waits while it holds room).
inline constexpr std::uint32_t kNoRoomStatus = 507;
inline constexpr const char* kResponseNoRoom = "Die Antwort konnte nicht zwischengespeichert werden: kein Platz im Arbeitsspeicher.";

// The body of a page-request worker: hands the job's request to the application's exchange
// loop and returns; the thread that ends the exchange answers it with complete_webview_request
// (a page-request worker again for a large whole body). Without an application, all of it
// happens on the calling thread.
void dispatch_transport_response(TransportJob job);

// One exchange with the backend over the platform's HTTP client (WinHTTP; libcurl on Linux),
// with nothing kept from one request to the next. Failures: "<call>: Win32 <code>",
// "Ungültige Antwortheader", the texts of convert_backend_response_head, "Antwort ist zu groß",
// "Ungültige Antwortlänge" for a body longer than its Content-Length (seen on Linux only).
// Once the backend has every byte of the request's body, the body is let go and its room in
// the budget with it. With a budget, the answer's body is held against it (see platform::AnswerBody) and the
// answer carries the lease on.
// hand_on, when given, sees the converted head, the status and the declared length before the
// body is read; a stream it returns gets the body as it arrives, into its own buffer, with the
// body's room (the caller handed the answer on with it), and the answer's body is then empty.
// Ending that stream is the caller's.
using HeadHandOn = std::function<std::shared_ptr<BodyStream>(const std::string& converted_head, std::uint32_t status,
                                                             std::optional<std::uint64_t> length)>;
TransportResult send_backend_request_winhttp(TransportRequest& request, const BackendInstance& instance,
                                             ByteBudget* body_budget = nullptr, const HeadHandOn& hand_on = {});

// The header block for the web view from the backend's raw head: the status line and empty
// lines skipped, Transfer-Encoding, Connection and Keep-Alive dropped, a Location on the
// backend origin rewritten to the app origin, repeated equal Content-Length fields given once
// as one number; "Ungültiger Antwortheader" for a line without ":", "Ungültige Weiterleitung"
// for a Location that is no path and no http(s) address, "Ungültige Antwortlänge" for
// Content-Length fields that do not name one length.
Result<std::string> convert_backend_response_head(std::string_view raw_head, std::string_view tenant_id, std::uint16_t port);

}  // namespace belvanto
