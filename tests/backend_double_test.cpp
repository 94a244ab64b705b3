// The stand-in backend keeps the backend's contract: release byte, ready line, token check,
// one answer per connection, its endpoints, its request log, its failure switches and the
// tenant initialisation run.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "backend_double_fixture.h"
#include "support/child.h"
#include "support/ports.h"

namespace belvanto::test {
namespace {

using namespace std::chrono_literals;

// The ready line starts with this text, followed directly by the JSON record.
constexpr std::string_view kPrefix = "BELVANTO_INSTANCE_READY=";

TEST(BackendDouble, ReadyLineCarriesTheRecordOfItsLaunch) {
  TempDir dir;
  auto d = start_double(dir);
  ASSERT_TRUE(d.has_value());
  ASSERT_TRUE(d->ready_line.starts_with(kPrefix)) << d->ready_line;
  // read_line keeps the newline, and the newline must come right after the closing brace.
  ASSERT_TRUE(d->ready_line.ends_with("}\n")) << d->ready_line;
  const auto record = nlohmann::json::parse(d->ready_line.substr(kPrefix.size()));
  // The record must hold exactly these keys; both lists are sorted, so key order in the JSON does
  // not matter.
  const std::vector<std::string> keys = {"schema", "tenant_id", "root", "instance_id", "port", "pid", "ready"};
  std::vector<std::string> seen;
  for (const auto& item : record.items()) seen.push_back(item.key());
  std::sort(seen.begin(), seen.end());
  auto sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(seen, sorted);
  EXPECT_EQ(record["schema"], "norvane.belvanto-instance/v1");
  EXPECT_EQ(record["tenant_id"], "M1");
  EXPECT_EQ(record["root"], platform::path_to_utf8(dir / "home"));
  EXPECT_EQ(record["instance_id"], kDoubleInstanceId);
  EXPECT_EQ(record["pid"], d->child.pid());
  EXPECT_EQ(record["ready"], true);
  // start_double takes the port from the record, so a nonzero value shows the record carried one.
  EXPECT_NE(d->instance.port, 0);
  // Nothing further on the line, and the health body is the same record.
  const std::string health = raw_exchange(d->instance.port, get_request("/health"));
  EXPECT_TRUE(health.starts_with("HTTP/1.1 200 ")) << health;
  // The health body plus a newline equals the rest of the ready line, so the line holds nothing
  // but the record.
  EXPECT_EQ(answer_body(health) + "\n", d->ready_line.substr(kPrefix.size()));
}

TEST(BackendDouble, ServesOnTheRequestedPort) {
  // A fixed port is needed here, since 0 would let the double choose one itself.
  const std::uint16_t port = reserved_port();
  ASSERT_NE(port, 0);
  TempDir dir;
  auto d = start_double(dir, {}, port);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->instance.port, port);
}

TEST(BackendDouble, WaitsForTheReleaseByteAndItsEndOfInput) {
  TempDir dir;
  std::filesystem::create_directories(dir / "home");
  auto child = PipeChild::start(backend_double_executable(), {"--port", "0"}, double_environment(dir, {}));
  ASSERT_TRUE(child.write_stdin("1"));
  // Input still open: no ready line yet, and nothing recorded beyond the wait.
  EXPECT_FALSE(child.read_line(300ms).has_value());
  EXPECT_TRUE(child.running());
  child.close_stdin();
  const auto line = child.read_line(20s);
  ASSERT_TRUE(line.has_value());
  EXPECT_TRUE(line->starts_with(kPrefix));
  // The log's first entry is written at start and records the stdin bytes and the arguments.
  const auto log = read_request_log(dir / "requests.jsonl");
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0]["stdin"], "1");
  EXPECT_EQ(log[0]["args"], nlohmann::json::array({"--port", "0"}));
}

TEST(BackendDouble, AnyOtherReleaseInputEndsItWithoutReadyLine) {
  // Empty input, the wrong byte, two bytes and the byte plus a newline must all end with exit code
  // 3 and no output.
  for (const std::string input : {"", "0", "11", "1\n"}) {
    TempDir dir;
    std::filesystem::create_directories(dir / "home");
    auto child = PipeChild::start(backend_double_executable(), {"--port", "0"}, double_environment(dir, {}));
    if (!input.empty()) {
      ASSERT_TRUE(child.write_stdin(input));
    }
    child.close_stdin();
    EXPECT_EQ(child.wait_for(20s), 3) << "input " << input.size() << " bytes";
    EXPECT_EQ(child.read_rest(2s), "");
  }
}

TEST(BackendDouble, RefusesEveryRequestWithoutTheRightToken) {
  TempDir dir;
  auto d = start_double(dir);
  ASSERT_TRUE(d.has_value());
  const std::string token = kDoubleToken;
  std::string upper = token;
  // A case-changed token must be refused as well, so the check is case-sensitive.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    const char* name;
    std::optional<std::string> token;
  } cases[] = {{"none", std::nullopt},
               {"empty", ""},
               {"other", "another-token"},
               {"prefix", token.substr(0, 42)},
               {"longer", token + "x"},
               {"upper_case", upper}};
  // Each variant is refused on every path, while the exact token gets 200 on the same path, so
  // each 403 comes from the token and not from the path.
  for (const char* path : {"/health", "/internal/desktop/backup-status", "/", "/rechnungen/42/pdf"}) {
    for (const auto& c : cases) {
      const std::string answer =
          raw_exchange(d->instance.port, get_request(path, {}, c.token ? c.token->c_str() : nullptr));
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 403 ")) << path << " " << c.name << ": " << answer;
    }
    EXPECT_TRUE(raw_exchange(d->instance.port, get_request(path)).starts_with("HTTP/1.1 200 ")) << path;
  }
}

TEST(BackendDouble, OneAnswerPerConnectionWithLengthAndNoChunks) {
  TempDir dir;
  auto d = start_double(dir);
  ASSERT_TRUE(d.has_value());
  // Two requests on one connection: one answer, then the connection ends.
  const std::string answer = raw_exchange(d->instance.port, get_request("/health") + get_request("/"));
  // A second status line after the first would mean the second request was answered too.
  EXPECT_EQ(answer.find("HTTP/1.1 ", 1), std::string::npos) << answer;
  // Each answer, including the large bench body and an unknown path, must carry Connection: close,
  // no Transfer-Encoding and a Content-Length equal to the body actually received.
  for (const char* path : {"/health", "/", "/rechnungen", "/rechnungen/7/pdf", "/bench/body?bytes=100000", "/nirgends"}) {
    const std::string a = raw_exchange(d->instance.port, get_request(path));
    const std::string head = answer_head(a);
    EXPECT_NE(head.find("\r\nConnection: close"), std::string::npos) << path;
    EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << path;
    EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(answer_body(a).size()) + "\r\n"), std::string::npos)
        << path << "\n" << head;
  }
  // The bench route returns as many body bytes as its bytes parameter asks for.
  EXPECT_EQ(answer_body(raw_exchange(d->instance.port, get_request("/bench/body?bytes=100000"))).size(), 100000u);
}

TEST(BackendDouble, DesktopEndpointsAndPages) {
  TempDir dir;
  // The backup status text is passed in through the environment and must come back byte for byte.
  auto d = start_double(dir, {{"BELVANTO_DOUBLE_BACKUP_STATUS", R"({"pending":true,"pending_reason":"Monat"})"}});
  ASSERT_TRUE(d.has_value());
  const auto port = d->instance.port;
  EXPECT_EQ(answer_body(raw_exchange(port, get_request("/internal/desktop/backup-status"))),
            R"({"pending":true,"pending_reason":"Monat"})");
  // backup-before-exit needs POST; a GET gets 405.
  EXPECT_TRUE(raw_exchange(port, get_request("/internal/desktop/backup-before-exit")).starts_with("HTTP/1.1 405 "));
  EXPECT_NE(answer_body(raw_exchange(port, post_request("/internal/desktop/backup-skip", ""))).find("\"ok\":true"),
            std::string::npos);
  const auto hint = nlohmann::json::parse(
      answer_body(raw_exchange(port, get_request("/einstellungen/ordner-speichern-intern?rechnung_id=42"))));
  // The folder hint names the tenant's home directory.
  EXPECT_EQ(hint["dir"], d->instance.root);

  const std::string pdf = raw_exchange(port, get_request("/rechnungen/42/pdf"));
  EXPECT_NE(answer_head(pdf).find("Content-Disposition: attachment; filename=\"Rechnung-42.pdf\""), std::string::npos);
  EXPECT_NE(answer_head(pdf).find("Content-Type: application/pdf"), std::string::npos);
  EXPECT_TRUE(answer_body(pdf).starts_with("%PDF-"));
  EXPECT_NE(answer_body(raw_exchange(port, get_request("/rechnungen"))).find("href=\"/rechnungen/42/pdf\""),
            std::string::npos);

  // The session cookie belongs to the host alone (no Domain) and is recognised afterwards.
  const std::string logout = raw_exchange(port, get_request("/logout"));
  EXPECT_TRUE(logout.starts_with("HTTP/1.1 303 ")) << logout;
  const auto cookie_at = logout.find("Set-Cookie: belvanto_session=");
  ASSERT_NE(cookie_at, std::string::npos) << logout;
  const std::string cookie_line = logout.substr(cookie_at, logout.find("\r\n", cookie_at) - cookie_at);
  EXPECT_EQ(cookie_line.find("Domain"), std::string::npos) << cookie_line;
  // Set-Cookie: plus its space is 12 characters, so this keeps name=value up to the first
  // attribute.
  const std::string cookie = cookie_line.substr(12, cookie_line.find(';') - 12);
  // Sending the cookie back gives a session; sending none gives none.
  EXPECT_EQ(answer_body(raw_exchange(port, get_request("/sitzung", "Cookie: " + cookie + "\r\n"))), "{\"session\":true}");
  EXPECT_EQ(answer_body(raw_exchange(port, get_request("/sitzung"))), "{\"session\":false}");

  // The three redirect kinds: a relative path, an absolute URL to the double's own origin, and one
  // to another site.
  const struct {
    const char* path;
    std::string location;
  } redirects[] = {{"/umleitung/relativ", "/ziel"},
                   {"/umleitung/eigen", "http://127.0.0.1:" + std::to_string(port) + "/ziel"},
                   {"/umleitung/extern", "https://example.org/"}};
  for (const auto& r : redirects) {
    const std::string a = raw_exchange(port, get_request(r.path));
    EXPECT_TRUE(a.starts_with("HTTP/1.1 302 ")) << r.path;
    EXPECT_NE(answer_head(a).find("\r\nLocation: " + r.location), std::string::npos) << a;
  }
  const std::string index = answer_body(raw_exchange(port, get_request("/")));
  // The start page must link to the desktop actions, the exit logout, an external site, a mail
  // address and the popup page.
  for (const char* link : {"href=\"/desktop/neustart\"", "href=\"/desktop/mandanten\"", "href=\"/logout?desktop_exit=1\"",
                           "href=\"https://example.org/\"", "href=\"mailto:", "href=\"/popup\""}) {
    EXPECT_NE(index.find(link), std::string::npos) << link;
  }
  EXPECT_NE(answer_body(raw_exchange(port, get_request("/popup"))).find("window.open("), std::string::npos);
}

TEST(BackendDouble, ReportsAndLogsWhatArrivedWithoutTheToken) {
  TempDir dir;
  auto d = start_double(dir);
  ASSERT_TRUE(d.has_value());
  const std::string million(1000000, 'a');
  // A multipart body with a single file part of three bytes.
  const std::string multipart = "--XyZ\r\nContent-Disposition: form-data; name=\"datei\"; filename=\"r.txt\"\r\n"
                                "Content-Type: text/plain\r\n\r\nabc\r\n--XyZ--\r\n";
  const std::string form = answer_body(raw_exchange(d->instance.port, post_request("/formular", million,
                                                                                   "application/x-www-form-urlencoded")));
  // The form answer must echo the byte count and the digest the double computed over the body.
  EXPECT_NE(form.find(">1000000<"), std::string::npos);
  EXPECT_NE(form.find("cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"), std::string::npos);
  const std::string upload = answer_body(
      raw_exchange(d->instance.port, post_request("/upload", multipart, "multipart/form-data; boundary=XyZ")));
  EXPECT_NE(upload.find("data-filename=\"r.txt\" data-bytes=\"3\" "
                        "data-sha256=\"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\""),
            std::string::npos)
      << upload;

  const auto log = read_request_log(d->log);
  // Exactly three entries show each request is logged once.
  ASSERT_EQ(log.size(), 3u);  // the start line and the two requests
  EXPECT_EQ(log[1]["method"], "POST");
  EXPECT_EQ(log[1]["path"], "/formular");
  EXPECT_EQ(log[1]["body_bytes"], 1000000);
  EXPECT_EQ(log[1]["body_sha256"], "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  EXPECT_EQ(log[1]["token_ok"], true);
  // For multipart, the logged size is the whole body with its boundaries, not the file part alone.
  EXPECT_EQ(log[2]["body_bytes"], multipart.size());
  bool redacted = false;
  // Only the last token header found decides, and its logged value must be <redacted>.
  for (const auto& header : log[1]["headers"]) {
    if (header[0] == "X-Belvanto-Instance-Token") redacted = header[1] == "<redacted>";
  }
  EXPECT_TRUE(redacted);
  // Neither the token nor the session secret is written anywhere.
  const std::string secret = "Session_secret-of-the-stand-in-backend_0123";
  // Both the request log and the double's error output are searched.
  for (const std::string& text : {read_file(d->log), d->child.errors()}) {
    EXPECT_EQ(text.find(kDoubleToken), std::string::npos);
    EXPECT_EQ(text.find(secret), std::string::npos);
  }
}

TEST(BackendDouble, KeepsServingWhenItsOutputIsClosed) {
  TempDir dir;
  auto d = start_double(dir, {{"BELVANTO_DOUBLE_MODE", "chatter"}});
  ASSERT_TRUE(d.has_value());
  // Our end of its output is closed, so the double's later writes there fail.
  d->child.close_stdout();
  std::this_thread::sleep_for(400ms);  // several writes into the closed pipe
  // It must survive those failed writes and still answer.
  EXPECT_TRUE(d->child.running());
  EXPECT_TRUE(raw_exchange(d->instance.port, get_request("/health")).starts_with("HTTP/1.1 200 "));
}

// A value for BELVANTO_DOUBLE_MODE and the check run on its outcome; the captureless lambdas below
// convert to this function pointer.
struct LineModeCase {
  const char* mode;
  // Checks the first output line (absent when none came) and the running double.
  void (*check)(const std::optional<std::string>& line, PipeChild& child);
};

class FirstLineModes : public ::testing::TestWithParam<LineModeCase> {};

TEST_P(FirstLineModes, ShapeTheFirstLine) {
  TempDir dir;
  std::filesystem::create_directories(dir / "home");
  auto child = PipeChild::start(backend_double_executable(), {"--port", "0"},
                                double_environment(dir, {{"BELVANTO_DOUBLE_MODE", GetParam().mode}}));
  child.write_stdin("1");
  child.close_stdin();
  // Waits at most 10 s, so a mode that never prints ends the test instead of hanging it.
  const auto line = child.read_line(10s);
  GetParam().check(line, child);
}

// Each mode shapes the first line or the exit: exit-before-ready:7 must print nothing and exit
// with 7, wrong-port:1 reports port 1, oversized-line alone gives 5000 bytes and with :4096 gives
// 4096, and crash-after-ready exits with 70 after its line.
INSTANTIATE_TEST_SUITE_P(
    Modes, FirstLineModes,
    ::testing::Values(
        LineModeCase{"late-ready:300",
                     [](const std::optional<std::string>& line, PipeChild&) {
                       ASSERT_TRUE(line.has_value());
                       EXPECT_TRUE(line->starts_with(kPrefix));
                     }},
        LineModeCase{"exit-before-ready:7",
                     [](const std::optional<std::string>& line, PipeChild& child) {
                       EXPECT_FALSE(line.has_value());
                       EXPECT_EQ(child.pending(), "");
                       EXPECT_EQ(child.wait_for(10s), 7);
                     }},
        LineModeCase{"wrong-port:1",
                     [](const std::optional<std::string>& line, PipeChild&) {
                       ASSERT_TRUE(line.has_value());
                       EXPECT_NE(line->find("\"port\":1,"), std::string::npos) << *line;
                     }},
        LineModeCase{"bad-json",
                     [](const std::optional<std::string>& line, PipeChild&) {
                       ASSERT_TRUE(line.has_value());
                       ASSERT_TRUE(line->starts_with(kPrefix));
                       EXPECT_TRUE(nlohmann::json::parse(line->substr(kPrefix.size()), nullptr, false).is_discarded());
                     }},
        LineModeCase{"oversized-line:4096",
                     [](const std::optional<std::string>& line, PipeChild&) {
                       ASSERT_TRUE(line.has_value());
                       EXPECT_EQ(line->size(), 4096u);
                     }},
        LineModeCase{"oversized-line",
                     [](const std::optional<std::string>& line, PipeChild&) {
                       ASSERT_TRUE(line.has_value());
                       EXPECT_EQ(line->size(), 5000u);
                     }},
        LineModeCase{"ready-crlf",
                     [](const std::optional<std::string>& line, PipeChild&) {
                       ASSERT_TRUE(line.has_value());
                       EXPECT_TRUE(line->ends_with("}\r\n"));
                     }},
        LineModeCase{"ready-prefix-twice",
                     [](const std::optional<std::string>& line, PipeChild&) {
                       ASSERT_TRUE(line.has_value());
                       EXPECT_TRUE(line->starts_with(std::string(kPrefix) + std::string(kPrefix) + "{"));
                     }},
        LineModeCase{"crash-after-ready",
                     [](const std::optional<std::string>& line, PipeChild& child) {
                       ASSERT_TRUE(line.has_value());
                       EXPECT_EQ(child.wait_for(10s), 70);
                     }}),
    [](const auto& info) {
      // Test parameter names may only hold letters, digits and underscores, so late-ready:300
      // becomes late_ready_300.
      std::string name = info.param.mode;
      for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

TEST(BackendDouble, NoReadyModeServesWithoutALine) {
  // The port must be fixed beforehand, since no ready line will report it.
  const std::uint16_t port = reserved_port();
  ASSERT_NE(port, 0);
  TempDir dir;
  std::filesystem::create_directories(dir / "home");
  auto child = PipeChild::start(backend_double_executable(), {"--port", std::to_string(port)},
                                double_environment(dir, {{"BELVANTO_DOUBLE_MODE", "no-ready"}}));
  child.write_stdin("1");
  child.close_stdin();
  std::string answer;
  // Polls /health for up to 20 s until any HTTP status comes back; connect failures return
  // angle-bracket text and keep the loop going.
  ASSERT_TRUE(wait_until(
      [&] {
        answer = raw_exchange(port, get_request("/health"));
        return answer.starts_with("HTTP/1.1 ");
      },
      20s));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 "));
  // Even once it is serving, no line has come.
  EXPECT_FALSE(child.read_line(100ms).has_value());
  EXPECT_TRUE(child.running());
}

TEST(BackendDouble, HealthAndBackupSwitches) {
  const struct {
    const char* mode;
    const char* path;
    bool post;
    const char* status;
    const char* body_part;
  } cases[] = {
      {"health-fail", "/health", false, "HTTP/1.1 503 ", ""},
      {"health-mismatch", "/health", false, "HTTP/1.1 200 ", "\"instance_id\":\"00000000000000000000000000000000\""},
      {"backup-fail", "/internal/desktop/backup-before-exit", true, "HTTP/1.1 500 ", "\"ok\":false"},
      {"backup-fail", "/internal/desktop/backup-skip", true, "HTTP/1.1 500 ", "\"ok\":false"},
      {"backup-unconfirmed", "/internal/desktop/backup-before-exit", true, "HTTP/1.1 200 ",
       "{\"ok\":false,\"error\":\"Sicherung fehlgeschlagen\",\"previous\":{\"ok\":true}}"},
      {"backup-slow:200", "/internal/desktop/backup-before-exit", true, "HTTP/1.1 200 ", "\"ok\":true"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // Each switch gets its own double, since the mode is read at launch.
    auto d = start_double(dir, {{"BELVANTO_DOUBLE_MODE", c.mode}});
    ASSERT_TRUE(d.has_value()) << c.mode;
    const std::string answer = raw_exchange(d->instance.port, c.post ? post_request(c.path, "") : get_request(c.path));
    EXPECT_TRUE(answer.starts_with(c.status)) << c.mode << ": " << answer;
    EXPECT_NE(answer_body(answer).find(c.body_part), std::string::npos) << c.mode << ": " << answer;
  }
}

TEST(BackendDouble, KeepOpenHoldsTheConnectionAfterTheAnswer) {
  TempDir dir;
  auto d = start_double(dir, {{"BELVANTO_DOUBLE_MODE", "keep-open"}});
  ASSERT_TRUE(d.has_value());
  auto socket = platform::tcp_connect_loopback(d->instance.port, 5s);
  ASSERT_TRUE(socket.has_value());
  // The only expected end of the read loop is this timeout, after the whole answer has arrived.
  ASSERT_TRUE(platform::tcp_set_read_timeout(*socket, 500ms));
  ASSERT_TRUE(platform::tcp_send_all(*socket, get_request("/health")));
  std::string got;
  char buffer[4096];
  platform::Win32Code last = 0;
  for (;;) {
    auto n = platform::tcp_receive(*socket, buffer, sizeof buffer);
    if (!n) {
      last = n.error().code;
      break;
    }
    if (*n == 0) break;
    got.append(buffer, *n);
  }
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 "));
  // If the server had closed the connection, receive would have returned 0 and last would stay 0,
  // so the timeout code proves the connection stayed open.
  EXPECT_EQ(last, platform::kWsaTimedOut);
}

TEST(BackendDouble, UnknownSwitchOrArgumentsAreRefused) {
  TempDir dir;
  // An unknown mode, --port without a value, a port above 65535 and an extra argument must each
  // end with exit code 2.
  for (const auto& [args, mode] : std::vector<std::pair<std::vector<std::string>, const char*>>{
           {{"--port", "0"}, "no-such-switch"},
           {{"--port"}, nullptr},
           {{"--port", "70000"}, nullptr},
           {{"--port", "1", "--extra"}, nullptr}}) {
    EnvChanges env = double_environment(dir, {});
    if (mode != nullptr) env.emplace_back("BELVANTO_DOUBLE_MODE", mode);
    auto child = PipeChild::start(backend_double_executable(), args, env);
    // No release byte is sent, yet the expected code is 2 rather than the 3 a bad release gives,
    // so these are refused before the release input is judged.
    child.close_stdin();
    EXPECT_EQ(child.wait_for(20s), 2) << args.size();
  }
}

// ----- tenant initialisation run -----

std::optional<int> run_initialization(const TempDir& dir, const EnvChanges& extra) {
  EnvChanges env = double_environment(dir, extra);
  env.emplace_back("APP_ENV", "desktop");
  env.emplace_back("BELVANTO_DESKTOP", "1");
  auto child = PipeChild::start(backend_double_executable(), {"--initialize-tenant"}, env);
  // Nothing is written to stdin, since initialisation runs without the release byte.
  child.close_stdin();
  return child.wait_for(20s);
}

TEST(BackendDoubleInitialization, CreatesTheTenantDataAndIsHarmlessTwice) {
  TempDir dir;
  ASSERT_EQ(run_initialization(dir, {}), 0);
  const auto home = dir / "home";
  const std::string db = read_file(home / "DB" / "belvanto.db");
  EXPECT_GE(db.size(), 16u);
  // The database must not be a plain SQLite file: it has at least 16 bytes, and they are not the
  // SQLite header.
  EXPECT_FALSE(db.starts_with(std::string("SQLite format 3\0", 16)));
  EXPECT_FALSE(read_file(home / "Security" / "database-key.dpapi").empty());
  EXPECT_TRUE(std::filesystem::is_regular_file(home / "Locks" / "backend.lock"));
  // A snapshot of the whole home tree, which the second run must leave unchanged.
  const std::string before = snapshot_tree(home);
  ASSERT_EQ(run_initialization(dir, {}), 0);
  EXPECT_EQ(snapshot_tree(home), before);
  const auto log = read_request_log(dir / "requests.jsonl");
  ASSERT_FALSE(log.empty());
  // The first log entry records the environment the run saw.
  EXPECT_EQ(log[0]["env"]["APP_ENV"], "desktop");
  EXPECT_EQ(log[0]["env"]["BELVANTO_DESKTOP"], "1");
  EXPECT_EQ(log[0]["env"]["BELVANTO_TENANT_ID"], "M1");
}

TEST(BackendDoubleInitialization, FailsWithoutHomeOrWhenSwitchedToFail) {
  TempDir dir;
  // A switched failure exits with 1 and creates no DB directory.
  EXPECT_EQ(run_initialization(dir, {{"BELVANTO_DOUBLE_MODE", "init-fail"}}), 1);
  EXPECT_FALSE(std::filesystem::exists(dir / "home" / "DB"));
  // The same directory is reused, which is possible because the failed run left no DB behind;
  // without BELVANTO_HOME the run fails too.
  EXPECT_EQ(run_initialization(dir, {{"BELVANTO_HOME", std::nullopt}}), 1);
}

}  // namespace
}  // namespace belvanto::test
