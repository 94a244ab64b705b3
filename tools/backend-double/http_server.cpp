/*
 * Serves the backend double over plain HTTP/1.1, one request per connection: serve accepts
 * connections and gives each its own thread running handle_connection. That reads one request (a
 * head of at most 64 KiB, then a body of the Content-Length size only) and logs it. It answers the
 * open benchmark routes before checking the instance token, and otherwise gives 403 or
 * handle_page's answer. send_answer writes the answer in pieces, always with Connection: close,
 * and then the sending half is shut down. All threads share the one Backend, whose counters are
 * atomic.
 */
#include "http_server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <list>
#include <memory>
#include <thread>

#include "common/text.h"

namespace belvanto::double_backend {

namespace {

// Checked before each receive, so a head is refused only once the data already read passes 64 KiB
// without a blank line.
constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxBody = 512ull * 1024 * 1024;

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Reads the head and the Content-Length body. Absent when the client sent no complete request.
std::optional<Request> read_request(platform::Socket& socket, bool& malformed) {
  std::string data;
  char buffer[65536];
  std::size_t head_end = std::string::npos;
  while (head_end == std::string::npos) {
    if (data.size() > kMaxHead) {
      malformed = true;
      return std::nullopt;
    }
    auto n = platform::tcp_receive(socket, buffer, sizeof buffer);
    // A close or failed receive before the head is complete leaves malformed false, so no answer
    // is sent.
    if (!n || *n == 0) return std::nullopt;
    data.append(buffer, *n);
    head_end = data.find("\r\n\r\n");
  }
  Request request;
  const std::string_view head = std::string_view(data).substr(0, head_end);
  std::size_t line_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, line_end);
  const auto sp1 = request_line.find(' ');
  const auto sp2 = request_line.rfind(' ');
  // The request line needs two different spaces: "GET /a?x=1 HTTP/1.1" gives method GET, target
  // "/a?x=1", path "/a" and query "x=1"; a line with one space or none is malformed.
  if (sp1 == std::string_view::npos || sp2 == sp1) {
    malformed = true;
    return std::nullopt;
  }
  request.method = request_line.substr(0, sp1);
  request.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  const auto q = request.target.find('?');
  request.path = request.target.substr(0, q);
  if (q != std::string::npos) request.query = request.target.substr(q + 1);
  // Header lines without a colon are skipped; repeated names are all kept in order, and header()
  // returns the first.
  while (line_end != std::string_view::npos) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string_view line = head.substr(start, line_end == std::string_view::npos ? head.npos : line_end - start);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim_blanks(line.substr(colon + 1))));
  }
  if (request.header("Transfer-Encoding")) {
    malformed = true;  // the double takes bodies with a length only
    return std::nullopt;
  }
  std::uint64_t length = 0;
  if (const auto value = request.header("Content-Length")) {
    // Content-Length is parsed against kMaxBody; a value the parser refuses makes the request
    // malformed.
    const auto parsed = parse_unsigned_decimal(*value, kMaxBody, false);
    if (!parsed) {
      malformed = true;
      return std::nullopt;
    }
    length = *parsed;
  }
  // Bytes already read past the blank line start the body; the resize below drops any beyond the
  // declared length.
  request.body = data.substr(head_end + 4);
  while (request.body.size() < length) {
    auto n = platform::tcp_receive(socket, buffer, sizeof buffer);
    // A close before the whole body arrived ends the connection without an answer.
    if (!n || *n == 0) return std::nullopt;
    request.body.append(buffer, *n);
  }
  request.body.resize(static_cast<std::size_t>(length));
  return request;
}

std::size_t body_size(const Response& response) { return response.letters ? response.letters->size : response.body.size(); }

// Bytes [at, at + n) of the answer's body, appended to `out`.
void append_body(const Response& response, std::size_t at, std::size_t n, std::string& out) {
  if (response.letters) {
    response.letters->append(at, n, out);
  } else {
    out.append(response.body, at, n);
  }
}

// Sends the answer, its body in pieces as a server that streams does: a large answer is never
// whole in memory, and the client's close in its middle fails the next piece's send (under Wine
// a single send of a large buffer reports success then). False once a send failed.
bool send_answer(platform::Socket& socket, const Response& response) {
  // At least 1 MiB is gathered before a send, so a large body goes out in several sends.
  constexpr std::size_t kSendPiece = 1u << 20;
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + response.reason + "\r\n";
  for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
  const std::size_t size = body_size(response);
  if (response.chunked) {
    out += "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    // Pieces of at most 4096 bytes, as a framework writes them, then the last chunk.
    constexpr std::size_t kChunk = 4096;
    char line[32];
    // For 10000 bytes: chunks of 4096, 4096 and 1808 bytes, sized in hex as 1000, 1000 and 710.
    for (std::size_t at = 0; at < size; at += kChunk) {
      const std::size_t n = std::min(kChunk, size - at);
      std::snprintf(line, sizeof line, "%zx\r\n", n);
      out.append(line);
      append_body(response, at, n, out);
      out.append("\r\n");
      if (out.size() >= kSendPiece) {
        if (!platform::tcp_send_all(socket, out)) return false;
        out.clear();
      }
    }
    out += "0\r\n\r\n";
    return platform::tcp_send_all(socket, out).has_value();
  }
  // The declared length is always the full size; cut_short only shortens what is sent, and a
  // cut_short past the size sends no body at all. The chunked branch above ignores cut_short,
  // length_only and no_length.
  if (!response.no_length) out += "Content-Length: " + std::to_string(size) + "\r\n";
  out += "Connection: close\r\n\r\n";
  if (!platform::tcp_send_all(socket, out)) return false;
  if (response.length_only) return true;
  const std::size_t sent = size - std::min(response.cut_short, size);
  for (std::size_t at = 0; at < sent; at += kSendPiece) {
    out.clear();
    append_body(response, at, std::min(kSendPiece, sent - at), out);
    if (!platform::tcp_send_all(socket, out)) return false;
  }
  return true;
}

bool token_matches(const std::optional<std::string>& sent, const std::string& expected) {
  // An absent header, an empty expected token or a length mismatch fails; otherwise every byte is
  // compared, wherever the first difference lies.
  if (!sent || expected.empty() || sent->size() != expected.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < expected.size(); ++i)
    diff |= static_cast<unsigned char>((*sent)[i] ^ expected[i]);
  return diff == 0;
}

void handle_connection(platform::Socket socket, Backend& backend) {
  bool malformed = false;
  const auto request = read_request(socket, malformed);
  Response response;
  if (!request) {
    // A client that closed before a complete request gets no answer; only a malformed one gets
    // 400.
    if (!malformed) return;
    response = {400, "Bad Request", {{"Content-Type", "text/plain; charset=utf-8"}}, "Ungueltige Anfrage\n"};
  } else {
    const bool token_ok = token_matches(request->header("X-Belvanto-Instance-Token"), backend.token);
    // Every parsed request is logged, refused ones included, before routing.
    log_request(*request, token_ok, backend);
    if (auto open = open_bench_answer(*request, backend)) {
      response = std::move(*open);
    } else if (!token_ok) {
      response = {403, "Forbidden", {{"Content-Type", "text/plain; charset=utf-8"}}, "Zugriff verweigert\n"};
    } else {
      response = handle_page(*request, backend);
    }
  }
  if (!send_answer(socket, response)) ++backend.cut_by_client;
  if (backend.modes.keep_open) {
    // Holds the connection until the client gives up.
    char sink[4096];
    for (;;) {
      auto n = platform::tcp_receive(socket, sink, sizeof sink);
      if (!n || *n == 0) break;
    }
  }
  platform::tcp_shutdown_send(socket);
}

}  // namespace

// Compares lowercase copies, so only ASCII letters differ in case.
bool header_name_equals(std::string_view a, std::string_view b) { return lower_ascii(a) == lower_ascii(b); }

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (header_name_equals(key, name)) return value;
  }
  return std::nullopt;
}

// Names match exactly: for query "a=1&b", query_param("b") gives an empty string and
// query_param("c") nothing.
std::optional<std::string> Request::query_param(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == name) return std::string(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

void serve(platform::Socket listener, Backend& backend) {
  // Every connection's thread is joined: those that have ended at the next accept, the rest
  // when the server ends.
  struct Connection {
    std::atomic<bool> done{false};
    std::thread thread;
  };
  // A list of unique_ptr keeps each Connection at one address while the list changes, since its
  // thread holds a raw pointer to it.
  std::list<std::unique_ptr<Connection>> connections;
  const auto join_ended = [&connections](bool all) {
    connections.remove_if([all](const std::unique_ptr<Connection>& connection) {
      if (!all && !connection->done) return false;
      connection->thread.join();
      return true;
    });
  };
  for (;;) {
    auto socket = platform::tcp_accept(listener);
    // Ended threads are reaped only when tcp_accept returns, on success or failure.
    join_ended(false);
    if (!socket) {
      // A failed accept waits 10 ms before retrying instead of spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    auto connection = std::make_unique<Connection>();
    Connection* own = connection.get();
    // The socket is moved into the thread; mutable lets it be moved again into handle_connection,
    // after which done is set.
    connection->thread = std::thread([own, socket = std::move(*socket), &backend]() mutable {
      handle_connection(std::move(socket), backend);
      own->done = true;
    });
    connections.push_back(std::move(connection));
  }
}

}  // namespace belvanto::double_backend
