#pragma once
// The shell's own HTTP/1.1 client for the backend's desktop endpoints: plain TCP to
// 127.0.0.1 at the backend's port, one request per connection, the answer read until the
// backend closes the connection and taken apart by text search (no chunked coding, no
// length headers: the body is everything after the first empty line). Every exchange is
// bounded as a whole, in time and in bytes: an answer that trickles in or never ends fails
// with the time-out once its time is up, however often single bytes arrive.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "records/backend_state.h"

namespace belvanto {

// Most bytes of a health answer that are examined; a longer answer fails.
inline constexpr std::size_t kHealthAnswerMaxBytes = 8192;
// Most bytes of a JSON answer that are read; the rest stays unread.
inline constexpr std::size_t kJsonAnswerMaxBytes = 65536;
// Most bytes of a desktop-endpoint answer; a longer answer fails.
inline constexpr std::size_t kRequestAnswerMaxBytes = 65536;

// True only for a status-200 answer whose body is this instance's BackendReady record.
// 250 ms to connect, then 500 ms for the whole answer.
bool backend_health_ok(const BackendInstance& instance);

// 2 s to connect, then the given seconds for the whole answer.
// The body of a status-200 answer, or "Backend nicht erreichbar: <error>",
// "Backup-Anfrage fehlgeschlagen: <error>", "Backup-Antwort fehlgeschlagen: <error>",
// "Ungültige Backup-Antwort" or "Backup-Dienst meldet HTTP <status>".
Result<std::string> backend_request(const BackendInstance& instance, std::string_view method, std::string_view path,
                                    std::uint64_t read_timeout_seconds);

// 10 s to connect, then 10 s for the whole answer.
// The body of a 2xx answer parsed as one JSON value; or "Backend nicht erreichbar",
// "Request fehlgeschlagen", "Antwort fehlgeschlagen" (also for any other status or none),
// "Antwort unkodiert", "Kein Body", "Kein JSON".
Result<nlohmann::json> backend_get_json(const BackendInstance& instance, std::string_view path);

// The reading of a complete answer (as the backend sent it until it closed the connection),
// apart from the socket: what the three forms above make of it.
bool health_answer_ok(std::string_view answer, const BackendInstance& instance);
Result<std::string> request_answer_body(std::string_view answer);
Result<nlohmann::json> json_answer_value(std::string_view answer);

// Whether the body is one JSON object whose single top-level member "ok" is the boolean true.
bool body_confirms_ok(std::string_view body);

}  // namespace belvanto
