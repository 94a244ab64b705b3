#include "backend_supervision/backend_http.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

#include "backend_supervision/backend_ready.h"
#include "common/text.h"
#include "platform/tcp.h"

namespace belvanto {

namespace {

using namespace std::chrono_literals;
using platform::Socket;

constexpr std::string_view kHeadEnd = "\r\n\r\n";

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

// Reads until the peer closes the connection or limit bytes have arrived.
platform::SysResult<std::string> read_until_closed(Socket& socket, std::optional<std::size_t> limit) {
  std::string answer;
  std::vector<char> buffer(16384);
  for (;;) {
    std::size_t want = buffer.size();
    if (limit) {
      if (answer.size() >= *limit) break;
      want = std::min(want, *limit - answer.size());
    }
    auto n = platform::tcp_receive(socket, buffer.data(), want);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    answer.append(buffer.data(), *n);
  }
  return answer;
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
  auto socket = platform::tcp_connect_loopback(instance.port, 250ms);
  if (!socket) return false;
  (void)platform::tcp_set_read_timeout(*socket, 500ms);
  if (!platform::tcp_send_all(*socket, request_head("GET", "/health", instance, false))) return false;
  auto answer = read_until_closed(*socket, kHealthAnswerMaxBytes + 1);
  socket->close();
  if (!answer) return false;
  if (answer->size() > kHealthAnswerMaxBytes) return false;
  if (!is_valid_utf8(*answer)) return false;
  const auto split = answer->find(kHeadEnd);
  if (split == std::string::npos) return false;
  const std::string_view head = std::string_view(*answer).substr(0, split);
  if (!head.starts_with("HTTP/1.1 200 ")) return false;
  return validate_backend_ready(std::string_view(*answer).substr(split + kHeadEnd.size()), instance).has_value();
}

Result<std::string> backend_request(const BackendInstance& instance, std::string_view method, std::string_view path,
                                    std::uint64_t read_timeout_seconds) {
  auto socket = platform::tcp_connect_loopback(instance.port, 2s);
  if (!socket) return fail("Backend nicht erreichbar: " + platform::win32_text(socket.error()));
  // Seconds beyond what a millisecond count holds are as good as no bound.
  const std::uint64_t max_seconds = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count() / 1000);
  (void)platform::tcp_set_read_timeout(*socket,
                                       std::chrono::seconds(std::min(read_timeout_seconds, max_seconds)));
  if (auto sent = platform::tcp_send_all(*socket, request_head(method, path, instance, true)); !sent)
    return fail("Backup-Anfrage fehlgeschlagen: " + platform::win32_text(sent.error()));
  auto answer = read_until_closed(*socket, std::nullopt);
  socket->close();
  if (!answer) return fail("Backup-Antwort fehlgeschlagen: " + platform::win32_text(answer.error()));
  if (!is_valid_utf8(*answer)) return fail("Backup-Antwort fehlgeschlagen: Antwort ist kein gueltiges UTF-8");
  const auto status = status_code(*answer);
  if (!status) return fail("Ungültige Backup-Antwort");
  if (*status != 200) return fail("Backup-Dienst meldet HTTP " + std::to_string(*status));
  return std::string(body_after_head(*answer));
}

Result<nlohmann::json> backend_get_json(const BackendInstance& instance, std::string_view path) {
  auto socket = platform::tcp_connect_loopback(instance.port, std::nullopt);
  if (!socket) return fail("Backend nicht erreichbar");
  (void)platform::tcp_set_read_timeout(*socket, 10s);
  if (!platform::tcp_send_all(*socket, request_head("GET", path, instance, false))) return fail("Request fehlgeschlagen");
  auto answer = read_until_closed(*socket, kJsonAnswerMaxBytes);
  socket->close();
  if (!answer) return fail("Antwort fehlgeschlagen");
  if (!is_valid_utf8(*answer)) return fail("Antwort unkodiert");
  const auto split = answer->find(kHeadEnd);
  if (split == std::string::npos) return fail("Kein Body");
  const std::string_view body =
      trim_unicode_whitespace(std::string_view(*answer).substr(split + kHeadEnd.size()));
  auto value = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (value.is_discarded()) return fail("Kein JSON");
  return value;
}

bool body_confirms_ok(std::string_view body) { return body.find("\"ok\":true") != std::string_view::npos; }

}  // namespace belvanto
