#pragma once
// Shared records of the stand-in backend: its switches, one received request, one answer,
// and what every connection thread reads.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace belvanto::double_backend {

// The switches of BELVANTO_DOUBLE_MODE (see main.cpp for their meaning).
struct Modes {
  std::optional<unsigned> late_ready_ms;
  bool no_ready = false;
  std::optional<int> exit_before_ready;
  std::optional<unsigned> wrong_port;  // 0: the actual port plus one
  bool bad_json = false;
  std::optional<std::size_t> ready_line_bytes;
  bool ready_crlf = false;
  bool ready_prefix_twice = false;
  bool chatter = false;
  bool health_fail = false;
  unsigned health_fail_first = 0;
  bool health_mismatch = false;
  std::optional<unsigned> crash_after_ready_ms;
  bool backup_fail = false;
  bool backup_unconfirmed = false;
  unsigned backup_delay_ms = 0;
  bool keep_open = false;
  bool init_fail = false;
  std::string init_fail_while;  // the run fails while a file of this path exists
  bool bench_open = false;
  std::optional<std::string> session_helper_file;  // spawn-session-helper:FILE
  std::optional<std::string> helpers_file;         // spawn-helpers:FILE
  bool random_ready = false;
  bool logout_two_lengths = false;
};

// Parses "a,b:1,..."; an unknown switch is an error naming it.
std::optional<std::string> parse_modes(std::string_view text, Modes& modes);

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;  // as sent, query included
  std::string path;    // the target without its query
  std::string query;
  Headers headers;
  std::string body;
  // The first header of that name (ASCII case ignored).
  std::optional<std::string> header(std::string_view name) const;
  // The value of one query parameter (no percent-decoding: the double's own links need none).
  std::optional<std::string> query_param(std::string_view name) const;
};

// A body of letters ('a' + i % 26 at byte i) made piece by piece as it is sent, its first and
// last bytes replaced by `before` and `after`: a large answer holds no memory of its size.
struct Letters {
  std::size_t size = 0;
  std::string before, after;
  // Bytes [at, at + n) of the body, appended to `out`.
  void append(std::size_t at, std::size_t n, std::string& out) const;
};

struct Response {
  int status = 200;
  std::string reason = "OK";
  Headers headers;
  std::string body;
  std::optional<Letters> letters = std::nullopt;  // in the place of `body`
  std::size_t cut_short = 0;  // the last bytes of the body are not sent: the answer ends short of its length
  bool length_only = false;   // the body's length is declared, none of its bytes sent (HEAD, 204, 304)
  bool no_length = false;     // no Content-Length: the body ends where the connection does
  bool chunked = false;       // no Content-Length: the body goes in chunks (Transfer-Encoding: chunked)
};

struct Backend {
  Modes modes;
  std::string token;         // BELVANTO_INSTANCE_TOKEN; never written anywhere
  std::string ready_record;  // the BackendReady JSON text as on the ready line
  std::string home;          // BELVANTO_HOME as UTF-8
  std::uint16_t port = 0;
  std::filesystem::path request_log;  // the JSON-lines request log; empty for none
  std::string backup_status; // body of the backup status answer
  std::optional<std::string> folder_hint;
  std::atomic<unsigned> health_calls{0};
  // Answers whose connection the client closed before it had taken them whole.
  std::atomic<unsigned> cut_by_client{0};
  std::mutex sessions_lock;
  std::set<std::string> sessions;  // session cookie values handed out by /logout
};

bool header_name_equals(std::string_view a, std::string_view b);

// The answer to one authenticated request.
Response handle_page(const Request& request, Backend& backend);

// With the switch bench-open, the answer of a benchmark route under /bench/ (/bench/seite, a
// small page; /bench/body?bytes=N; /bench/empfang, POST answering {"bytes":N}), given with or
// without the token, for a browser that loads them straight from the port; nothing for every
// other request.
std::optional<Response> open_bench_answer(const Request& request, Backend& backend);

// Appends the request's JSON line to the log; the token's value is never written.
void log_request(const Request& request, bool token_ok, const Backend& backend);

}  // namespace belvanto::double_backend
