#pragma once
// The request transport's failures: the texts of failed web-view calls, the application's
// failure record (the first text, held; a flag raised by every failure) with its log line
// "Mandantenvermittlung: <text>" in "desktop-startup.log" of the first attached tenant, and
// the fixed error response that the page receives for every failed request.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/transport_limits.h"
#include "common/byte_budget.h"
#include "webview/hresult.h"

namespace belvanto {

// "<label>: HRESULT 0x" + the code as eight upper-case hexadecimal digits. A failed web-view
// call is an error of kind hresult; one that carries no status code reads as 0.
std::string format_hresult_error(std::string_view label, webview::HResult code);
inline std::string format_hresult_error(std::string_view label, const Error& error) {
  return format_hresult_error(label, static_cast<webview::HResult>(error.code));
}

// The transport's record of one application, part of the shell's state: the tenant home whose
// log receives the first failure, that failure's text and the flag every failure raises, and
// the budget of the answers' bodies. Every window's transport of the application uses the
// same record. Used through the calls
// below, from any thread.
// The bytes that the answers of all requests in flight may hold together, from the first body
// byte until the page has the answer: a body that would pass it waits for its turn.
inline constexpr std::size_t kTransportBodyBudget = kAnswerBudget;
// The bytes that the uploads of all requests in flight may hold together, from their first byte
// until the backend has them. Apart from the answers' budget: the pipe's reader waits for an
// upload's room, and an answer's body that the browser fetches beside the pipe gives its room
// back only once the reader has taken the browser's messages about it.
inline constexpr std::size_t kTransportUploadBudget = kUploadBudget;

struct TransportRecord {
  std::mutex mutex;
  std::optional<std::string> log_root;  // set once
  std::optional<std::string> first_failure;
  std::atomic<bool> failed{false};
  ByteBudget body_budget{kTransportBodyBudget, kSmallAnswerReserve};
  ByteBudget upload_budget{kTransportUploadBudget};
};

// The tenant home below whose "Logs" folder the failure log goes; the first call for the
// record sets it, later calls change nothing.
void set_transport_log_root(TransportRecord& record, const std::string& tenant_home);

// Records one failure: the record's first is written to the log (when the log root is set)
// and held; every failure raises the flag.
void log_transport_failure(TransportRecord& record, std::string text);

// The held text, or "Transportfehler ohne Detail" when none is held; the text stays held.
std::string take_transport_failure_text(TransportRecord& record);

// Raised by every failure, never lowered; read without the lock.
bool transport_failed(const TransportRecord& record);

inline constexpr std::uint32_t kErrorResponseStatus = 502;
inline constexpr const char* kErrorReasonPhrase = "Local transport error";
inline constexpr const char* kErrorResponseHeaders = "Content-Type: text/plain; charset=utf-8\r\nCache-Control: no-store\r\n";
inline constexpr const char* kErrorResponseBody =
    "Die lokale Verbindung zum gewählten Mandanten ist fehlgeschlagen. Bitte die App neu starten.";
inline constexpr const char* kTransportLogPrefix = "Mandantenvermittlung: ";
inline constexpr const char* kNoFailureDetail = "Transportfehler ohne Detail";

}  // namespace belvanto
