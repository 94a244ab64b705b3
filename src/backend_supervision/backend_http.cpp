#include "backend_supervision/backend_http.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

#include "backend_supervision/backend_ready.h"
#include "common/text.h"
#include "platform/tcp.h"
#include "records/strict_json.h"

namespace belvanto {

namespace {

using namespace std::chrono_literals;
using platform::Socket;

constexpr std::string_view kHeadEnd = "\r\n\r\n";

// Whole-answer times: the per-wait read time-outs of the three forms, taken as the time the
// whole answer may take after the connect.
constexpr std::chrono::milliseconds kHealthConnectTime = 250ms;
constexpr std::chrono::milliseconds kHealthAnswerTime = 500ms;
constexpr std::chrono::milliseconds kRequestConnectTime = 2s;
constexpr std::chrono::milliseconds kJsonAnswerTime = 10s;

std::string request_head(std::string_view method, std::string_view path, const BackendInstance& instance,
                         bool with_content_length) {
  std::string out;
  out.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
  out.append("Host: 127.0.0.1\r\n");
  out.append("X-Belvanto-Instance-Token: ").append(instance.instance_token).append("\r\n");
  if (with_content_length) out.append("Content-Length: 0\r\n");
  out.append("Connection: close\r\n\r\n");
  return out;
}

using Clock = std::chrono::steady_clock;

// Reads until the peer closes the connection, at most limit bytes, and no later than the
// deadline: every wait for data is bounded by what is left of it, so an answer that trickles
// in byte by byte fails with the time-out (10060) just like one that stalls.
Result<std::string> read_until_closed(Socket& socket, std::size_t limit, Clock::time_point deadline) {
  std::string answer;
  std::vector<char> buffer(16384);
  while (answer.size() < limit) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) return fail_win32(platform::kWsaTimedOut);
    // A failure to set the bound is ignored, as for the first one.
    (void)platform::tcp_set_read_timeout(socket, left);
    ASSIGN_OR_RETURN(auto n, platform::tcp_receive(socket, buffer.data(), std::min(buffer.size(), limit - answer.size())));
    if (n == 0) break;
    answer.append(buffer.data(), n);
  }
  return answer;
}

// The connect, then the whole exchange within the answer time: the first wait and every later
// one get what is left of it.
Result<Socket> connect_with_answer_time(std::uint16_t port, std::chrono::milliseconds connect_timeout,
                                                     std::chrono::milliseconds answer_time, Clock::time_point& deadline) {
  auto socket = platform::tcp_connect_loopback(port, connect_timeout);
  if (!socket) return socket;
  deadline = Clock::now() + answer_time;
  (void)platform::tcp_set_read_timeout(*socket, answer_time);
  return socket;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The status code of the answer's first line: its second word, "[+]digits" up to 65535.
// Words are separated by runs of Unicode white space; the first one (the protocol) is skipped.
std::optional<std::uint64_t> status_code(std::string_view answer) {
  if (answer.empty()) return std::nullopt;
  std::string_view line = answer.substr(0, answer.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::u32string chars = utf8_to_u32(line);
  std::size_t i = 0;
  const auto skip_space = [&] { while (i < chars.size() && is_white_space(chars[i])) ++i; };
  const auto skip_word = [&] { while (i < chars.size() && !is_white_space(chars[i])) ++i; };
  skip_space();
  skip_word();
  skip_space();
  std::string word;
  for (; i < chars.size() && !is_white_space(chars[i]); ++i) {
    if (chars[i] > 0x7F) return std::nullopt;
    word.push_back(static_cast<char>(chars[i]));
  }
  if (word.empty()) return std::nullopt;
  return parse_unsigned_decimal(word, 65535, true);
}

std::string_view body_after_head(std::string_view answer) {
  const auto split = answer.find(kHeadEnd);
  if (split == std::string_view::npos) return {};
  return answer.substr(split + kHeadEnd.size());
}

}  // namespace

bool backend_health_ok(const BackendInstance& instance) {
  Clock::time_point deadline;
  auto socket = connect_with_answer_time(instance.port, kHealthConnectTime, kHealthAnswerTime, deadline);
  if (!socket) return false;
  if (!platform::tcp_send_all(*socket, request_head("GET", "/health", instance, false))) return false;
  auto answer = read_until_closed(*socket, kHealthAnswerMaxBytes + 1, deadline);
  socket->close();
  if (!answer) return false;
  return health_answer_ok(*answer, instance);
}

bool health_answer_ok(std::string_view answer, const BackendInstance& instance) {
  if (answer.size() > kHealthAnswerMaxBytes) return false;
  if (!is_valid_utf8(answer)) return false;
  const auto split = answer.find(kHeadEnd);
  if (split == std::string_view::npos) return false;
  const std::string_view head = answer.substr(0, split);
  if (!head.starts_with("HTTP/1.1 200 ")) return false;
  return validate_backend_ready(answer.substr(split + kHeadEnd.size()), instance).has_value();
}

Result<std::string> backend_request(const BackendInstance& instance, std::string_view method, std::string_view path,
                                    std::uint64_t read_timeout_seconds) {
  // Seconds beyond what a millisecond count holds are as good as no bound.
  const std::uint64_t max_seconds =
      static_cast<std::uint64_t>(std::chrono::milliseconds::max().count() / 1000 / 2);
  const std::chrono::milliseconds answer_time = std::chrono::seconds(std::min(read_timeout_seconds, max_seconds));
  Clock::time_point deadline;
  auto socket = connect_with_answer_time(instance.port, kRequestConnectTime, answer_time, deadline);
  if (!socket) return fail("Backend nicht erreichbar: " + platform::win32_text(socket.error().code));
  if (auto sent = platform::tcp_send_all(*socket, request_head(method, path, instance, true)); !sent)
    return fail("Backup-Anfrage fehlgeschlagen: " + platform::win32_text(sent.error().code));
  auto answer = read_until_closed(*socket, kRequestAnswerMaxBytes + 1, deadline);
  socket->close();
  if (!answer) return fail("Backup-Antwort fehlgeschlagen: " + platform::win32_text(answer.error().code));
  return request_answer_body(*answer);
}

Result<std::string> request_answer_body(std::string_view answer) {
  if (answer.size() > kRequestAnswerMaxBytes) return fail("Backup-Antwort fehlgeschlagen: Antwort ist zu groß");
  if (!is_valid_utf8(answer)) return fail("Backup-Antwort fehlgeschlagen: Antwort ist kein gueltiges UTF-8");
  const auto status = status_code(answer);
  if (!status) return fail("Ungültige Backup-Antwort");
  if (*status != 200) return fail("Backup-Dienst meldet HTTP " + std::to_string(*status));
  return std::string(body_after_head(answer));
}

Result<nlohmann::json> backend_get_json(const BackendInstance& instance, std::string_view path) {
  Clock::time_point deadline;
  auto socket = connect_with_answer_time(instance.port, kJsonAnswerTime, kJsonAnswerTime, deadline);
  if (!socket) return fail("Backend nicht erreichbar");
  if (!platform::tcp_send_all(*socket, request_head("GET", path, instance, false))) return fail("Request fehlgeschlagen");
  auto answer = read_until_closed(*socket, kJsonAnswerMaxBytes, deadline);
  socket->close();
  if (!answer) return fail("Antwort fehlgeschlagen");
  return json_answer_value(*answer);
}

Result<nlohmann::json> json_answer_value(std::string_view answer) {
  if (!is_valid_utf8(answer)) return fail("Antwort unkodiert");
  // An error status is no answer: its body is the backend's complaint, not the value asked for.
  const auto status = status_code(answer);
  if (!status || *status < 200 || *status > 299) return fail("Antwort fehlgeschlagen");
  const auto split = answer.find(kHeadEnd);
  if (split == std::string_view::npos) return fail("Kein Body");
  const std::string_view body = trim_unicode_whitespace(answer.substr(split + kHeadEnd.size()));
  auto value = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (value.is_discarded()) return fail("Kein JSON");
  return value;
}

bool body_confirms_ok(std::string_view body) {
  const auto value = strict_json::parse(body);
  if (!value || value->kind != strict_json::Value::Kind::object) return false;
  // Exactly one member "ok": a repeated key leaves open which one the backend meant.
  const strict_json::Value* ok = nullptr;
  for (const auto& [key, member] : value->members) {
    if (key != "ok") continue;
    if (ok != nullptr) return false;
    ok = &member;
  }
  return ok != nullptr && ok->kind == strict_json::Value::Kind::boolean && ok->boolean;
}

}  // namespace belvanto
