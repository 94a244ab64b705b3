/*
 * Launches the backend double as a child process with the environment the shell would give it,
 * releases it with the byte 1 and end of input, and reads the port and pid from the JSON record on
 * its ready line. raw_exchange opens one loopback connection per request and reads until the
 * server closes it. This matches get_request and post_request, since both ask for Connection:
 * close. answer_head, answer_body and read_request_log pick apart the answers and the double's
 * JSON-lines request log.
 */
#pragma once
// Starting the stand-in backend the way the shell does (environment, release byte, ready
// line) and speaking raw HTTP to it, for the tests of the backend client and of the double.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/fs.h"
#include "platform/tcp.h"
#include "records/backend_state.h"
#include "support/fixtures.h"
#include "support/pipe_child.h"

namespace belvanto::test {

// The token tests cut one character off and add one, so they depend on this exact length.
inline constexpr const char* kDoubleToken = "Tok3n_for-the-stand-in-backend_0123456789ab";  // 43 characters
inline constexpr const char* kDoubleInstanceId = "0123456789abcdef0123456789abcdef";

struct RunningDouble {
  PipeChild child;
  std::filesystem::path log;
  std::string ready_line;
  BackendInstance instance;  // from the launch values and the ready line
};

// A nullopt value stands for an unset variable; the initialisation test passes BELVANTO_HOME as
// nullopt to run without a home.
inline EnvChanges double_environment(const TempDir& dir, const EnvChanges& extra) {
  EnvChanges env = {{"BELVANTO_HOME", platform::path_to_utf8(dir / "home")},
                    {"BELVANTO_TENANT_ID", "M1"},
                    {"BELVANTO_INSTANCE_ID", kDoubleInstanceId},
                    {"BELVANTO_INSTANCE_TOKEN", kDoubleToken},
                    {"BELVANTO_SESSION_SECRET", "Session_secret-of-the-stand-in-backend_0123"},
                    {"BELVANTO_DOUBLE_REQUEST_LOG", platform::path_to_utf8(dir / "requests.jsonl")},
                    {"BELVANTO_DOUBLE_MODE", std::nullopt},
                    {"BELVANTO_DOUBLE_BACKUP_STATUS", std::nullopt},
                    {"BELVANTO_DOUBLE_FOLDER_HINT", std::nullopt}};
  // Each extra entry replaces every base entry of the same name, or is appended, so a given
  // BELVANTO_DOUBLE_MODE replaces the unset default rather than adding a second entry.
  for (const auto& change : extra) {
    bool replaced = false;
    for (auto& e : env) {
      if (e.first == change.first) {
        e.second = change.second;
        replaced = true;
      }
    }
    if (!replaced) env.push_back(change);
  }
  return env;
}

// Starts the double, releases it and reads its ready line; absent when none came in 20 s, and
// the test then fails with what the double said and how it ended.
inline std::optional<RunningDouble> start_double(const TempDir& dir, const EnvChanges& extra = {},
                                                 std::uint16_t port = 0) {
  std::filesystem::create_directories(dir / "home");
  // Port 0 leaves the choice to the double, which then reports its port in the ready line.
  RunningDouble d{PipeChild::start(backend_double_executable(), {"--port", std::to_string(port)},
                                   double_environment(dir, extra)),
                  dir / "requests.jsonl", {}, {}};
  if (!d.child.started()) {
    ADD_FAILURE() << "the stand-in backend did not start: " << backend_double_executable() << ": "
                  << d.child.start_error();
    return std::nullopt;
  }
  const auto begun = std::chrono::steady_clock::now();
  // The double announces itself only after exactly the byte 1 followed by end of input, so closing
  // stdin is what releases it.
  d.child.write_stdin("1");
  d.child.close_stdin();
  auto line = d.child.read_line(std::chrono::seconds(20));
  if (!line) {
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
    // Waits up to 2 s for an exit code; none means the double is still running.
    const auto code = d.child.wait_for(std::chrono::seconds(2));
    ADD_FAILURE() << "the stand-in backend gave no ready line after " << waited.count() << " ms; exit code "
                  << (code ? std::to_string(*code) : std::string("none (still running)")) << "; output "
                  << testing::PrintToString(d.child.pending()) << "; errors " << testing::PrintToString(d.child.errors())
                  << "; its log " << testing::PrintToString(read_file(d.log));
    return std::nullopt;
  }
  d.ready_line = *line;
  // Tenant, root, id and token are filled in from the launch values, not from the record, so tests
  // can compare the record against them.
  d.instance.tenant_id = "M1";
  d.instance.root = platform::path_to_utf8(dir / "home");
  d.instance.instance_id = kDoubleInstanceId;
  d.instance.instance_token = kDoubleToken;
  const auto start = line->find('{');
  // With exceptions off, a malformed line gives a discarded value; with no brace at all, the whole
  // line is parsed and fails the same way.
  const auto record = nlohmann::json::parse(line->substr(start == std::string::npos ? 0 : start), nullptr, false);
  // Without an object holding an unsigned port, port and pid are left untouched, yet the double is
  // still returned; a missing pid becomes 0.
  if (record.is_object() && record.contains("port") && record["port"].is_number_unsigned()) {
    d.instance.port = record["port"].get<std::uint16_t>();
    d.instance.pid = record.value("pid", 0u);
  }
  return d;
}

// Sends the bytes on a new connection and reads until the server closes it (or 10 s pass).
inline std::string raw_exchange(std::uint16_t port, const std::string& request) {
  // Failures come back as text in angle brackets instead of an error, so a test's prefix check
  // fails and prints what happened.
  auto socket = platform::tcp_connect_loopback(port, std::chrono::seconds(5));
  if (!socket) return "<connect failed: " + platform::win32_text(socket.error().code) + ">";
  (void)platform::tcp_set_read_timeout(*socket, std::chrono::seconds(10));
  if (!platform::tcp_send_all(*socket, request)) return "<send failed>";
  std::string answer;
  char buffer[65536];
  // Ends only when the server closes (receive gives 0) or receiving fails, including after the 10
  // s read timeout; bytes already read stay in front of the error text.
  for (;;) {
    auto n = platform::tcp_receive(*socket, buffer, sizeof buffer);
    if (!n) return answer + "<receive failed: " + platform::win32_text(n.error().code) + ">";
    if (*n == 0) return answer;
    answer.append(buffer, *n);
  }
}

// A null token drops the header entirely; extra_headers is pasted in before Connection: close, so
// each header in it must end with CRLF.
inline std::string get_request(const std::string& target, const std::string& extra_headers = {},
                               const char* token = kDoubleToken) {
  std::string r = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (token != nullptr) r += std::string("X-Belvanto-Instance-Token: ") + token + "\r\n";
  return r + extra_headers + "Connection: close\r\n\r\n";
}

inline std::string post_request(const std::string& target, const std::string& body,
                                const std::string& content_type = "application/octet-stream") {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Belvanto-Instance-Token: " + kDoubleToken +
         "\r\nContent-Type: " + content_type + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

inline std::string answer_body(const std::string& answer) {
  const auto split = answer.find("\r\n\r\n");
  return split == std::string::npos ? std::string() : answer.substr(split + 4);
}

// With no blank line, find gives npos and the whole answer counts as the head.
inline std::string answer_head(const std::string& answer) { return answer.substr(0, answer.find("\r\n\r\n")); }

// The request log's lines as JSON values.
inline std::vector<nlohmann::json> read_request_log(const std::filesystem::path& log) {
  std::vector<nlohmann::json> lines;
  std::string text;
  std::error_code ec;
  if (std::filesystem::exists(log, ec)) text = read_file(log);
  std::size_t start = 0;
  // A final newline leaves start at the end, so no empty entry is added; an unreadable line still
  // takes its place as a discarded value, so indices match line numbers.
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    lines.push_back(nlohmann::json::parse(text.substr(start, end - start), nullptr, false));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

}  // namespace belvanto::test
