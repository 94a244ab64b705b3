// belvanto-backend: the stand-in for the backend program, for the tests and the demo.
//
// Usage:
//   belvanto-backend --port N            serve on 127.0.0.1:N (0 picks a free port)
//   belvanto-backend --initialize-tenant the tenant initialisation run
//
// Serving, in this order: it reads standard input to its end and goes on only when that was
// exactly the release byte "1" (else exit code 3); binds 127.0.0.1 (exit code 4 when it
// cannot); writes one ready line "BELVANTO_INSTANCE_READY=" + the BackendReady record of its
// environment + line feed (schema "norvane.belvanto-instance/v1", tenant_id from
// BELVANTO_TENANT_ID, root from BELVANTO_HOME, instance_id from BELVANTO_INSTANCE_ID, the
// actual port, its own pid, ready true), and then serves until it is killed; a closed standard
// output does not disturb it. Every request without the right "X-Belvanto-Instance-Token"
// (= BELVANTO_INSTANCE_TOKEN) gets 403. Each connection carries one request and one answer
// with a Content-Length, then it is closed.
//
// Endpoints: /health (the ready record), /internal/desktop/backup-status,
// /internal/desktop/backup-before-exit and /internal/desktop/backup-skip (POST, {"ok":true}),
// /einstellungen/ordner-speichern-intern ({"dir": BELVANTO_HOME}); pages: / (links to all
// below), /logout (host-only session cookie "belvanto_session", 303 to /), /sitzung,
// /rechnungen, /rechnungen/<id>/pdf (attachment "Rechnung-<id>.pdf"), /formular and /upload
// (POST reports size and SHA-256 of what arrived), /umleitung/relativ, /umleitung/eigen,
// /umleitung/extern, /ziel, /popup, /popup-inhalt, /bench/body?bytes=N (&kurz=K: its connection
// ends K bytes short of its length; &status=S, &ziel=/pfad (Location), &keks=name (Set-Cookie),
// &marke=M (X-Belvanto-Marke), &offen (readable by any origin), &ohne-laenge (no Content-Length), &art=html|js|shared-js|svg (a
// page, a dedicated or a shared worker's script or an image of that size); HEAD, 204 and 304 declare the length, send no
// body), /langsam?ms=M&n=N
// (answers {"n":N} after M milliseconds), /selbst?art=meta|neuladen&ms=M (goes to itself again
// after M milliseconds, by a meta refresh or a reload), /rahmen?ms=M (a frame that does so),
// /warnung (asks to stay while its field #eingabe holds text; link #weiter), /rahmen-skript (a
// page for a frame that runs each script its parent posts it and posts the outcome back).
//
// Initialisation run: creates in BELVANTO_HOME "DB/belvanto.db" (not a plain SQLite file),
// "Security/database-key.dpapi" and "Locks/backend.lock" when missing (a second run leaves
// them), takes no lock, exit code 0 (1 when BELVANTO_HOME is missing or a write fails).
//
// Settings of its own:
//   BELVANTO_DOUBLE_REQUEST_LOG  file that receives one JSON line per request (method, path,
//       headers with the token's value as "<redacted>", token_ok, body_bytes, body_sha256),
//       a first line {"start":...} with the arguments, the release bytes and the launch
//       environment (the token and the session secret only as present/length), and a line
//       {"initialize_tenant":...} for an initialisation run.
//   BELVANTO_DOUBLE_BACKUP_STATUS  body of the backup status answer (default {"pending":false}).
//   BELVANTO_DOUBLE_FOLDER_HINT    body of the folder hint answer (default {"dir": <home>}).
//   BELVANTO_DOUBLE_MODE  comma-separated switches that make it misbehave:
//       late-ready:MS          ready line MS milliseconds late (serving meanwhile)
//       no-ready               never writes the ready line, serves all the same
//       exit-before-ready[:C]  ends with exit code C (default 0) without writing anything
//       wrong-port[:P]         reports port P (default: the actual port + 1)
//       bad-json               the ready line's payload is not JSON
//       oversized-line[:N]     the ready line padded with blanks to N bytes (default 5000)
//       ready-crlf             the ready line ends with CR LF
//       ready-prefix-twice     the prefix is written twice before the record
//       chatter                keeps writing a line to standard output every 100 ms
//       health-fail            /health answers 503
//       health-fail-first:N    the first N health requests answer 503
//       health-mismatch        /health answers a record with another instance id
//       crash-after-ready[:MS] ends abruptly (exit code 70) MS milliseconds after the ready line
//       backup-fail            both backup endpoints answer 500
//       backup-unconfirmed     both backup endpoints answer 200 with "ok" false and a nested "ok" true
//       backup-slow:MS         the backup before exit takes MS milliseconds
//       keep-open              keeps each connection open after its answer until the client closes
//       init-fail              the initialisation run ends with exit code 1 and writes nothing
//       init-fail-while:PATH   as init-fail while the file PATH exists (a retry succeeds once
//                              the test has removed it)
//       spawn-session-helper:FILE  before the ready line, starts a helper in a session of its
//                              own (its parent ends at once) that sleeps until killed and
//                              writes its pid to FILE (not on Windows: exit code 5)
//       spawn-helpers:FILE     before the ready line, starts four helpers that each escape the
//                              backend another way (its own environment; a double fork; a new
//                              session; a new process group) and writes "<way> <pid>" lines to
//                              FILE (not on Windows: exit code 5)
//       random-ready           writes 512 random bytes and a line feed instead of the ready line
//       bench-open             the benchmark routes /bench/seite, /bench/body and /bench/empfang
//                              answer without the token too (a browser loads them directly)
//       logout-two-lengths     /logout answers with a second Content-Length that differs from
//                              the first (an answer the shell's transport must refuse)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/text.h"
#include "double.h"
#include "http_server.h"
#include "os.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace fs = std::filesystem;
using namespace belvanto;
using namespace belvanto::double_backend;

namespace {

constexpr std::string_view kPrefix = "BELVANTO_INSTANCE_READY=";

std::string env_text(std::string_view name) {
  const auto value = platform::env_get(name);
  return value && value->utf8 ? *value->utf8 : std::string();
}

void append_log_line(const fs::path& log, const nlohmann::ordered_json& line) {
  if (log.empty()) return;
  std::ofstream out(log, std::ios::binary | std::ios::app);
  out << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
}

fs::path request_log_path() {
  const auto value = platform::env_get("BELVANTO_DOUBLE_REQUEST_LOG");
  return value ? fs::path(value->native) : fs::path();
}

nlohmann::ordered_json launch_environment() {
  nlohmann::ordered_json env = nlohmann::ordered_json::object();
  for (const char* name : {"BELVANTO_HOME", "BELVANTO_TENANT_ID", "BELVANTO_INSTANCE_ID",
                           "BELVANTO_FOLDER_PICKER_OWNER_TITLE", "BELVANTO_MM_ACTIVE", "BELVANTO_TENANT_NAME",
                           "BELVANTO_TENANT_COLOR", "BELVANTO_SMOKE_CONTEXT", "BELVANTO_COORDINATION_REQUIRED",
                           "APP_ENV", "BELVANTO_DESKTOP"}) {
    if (const auto value = platform::env_get(name)) env[name] = value->utf8.value_or("<kein Unicode>");
  }
  // The secrets themselves are never written down.
  for (const char* name : {"BELVANTO_INSTANCE_TOKEN", "BELVANTO_SESSION_SECRET"}) {
    if (const auto value = platform::env_get(name)) env[name] = {{"present", true}, {"length", value->native.size()}};
  }
  return env;
}

std::string random_bytes(std::size_t n) {
  std::random_device device;
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(device() & 0xff));
  return out;
}

bool write_new_file(const fs::path& path, std::string_view content) {
  std::error_code ec;
  if (fs::exists(path, ec)) return true;
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  return !out.fail();
}

int initialize_tenant(const Modes& modes) {
  const auto home = platform::env_get("BELVANTO_HOME");
  append_log_line(request_log_path(), {{"initialize_tenant", true}, {"env", launch_environment()}});
  if (modes.init_fail || (!modes.init_fail_while.empty() && fs::exists(fs::path(modes.init_fail_while)))) {
    std::fputs("belvanto-backend: Initialisierung absichtlich fehlgeschlagen\n", stderr);
    return 1;
  }
  if (!home || home->native.empty()) {
    std::fputs("belvanto-backend: BELVANTO_HOME fehlt\n", stderr);
    return 1;
  }
  const fs::path root(home->native);
  // An encrypted database never begins with the plain SQLite header.
  const bool ok = write_new_file(root / "DB" / "belvanto.db", "BELVANTO-ENC-DB1" + random_bytes(48)) &&
                  write_new_file(root / "Security" / "database-key.dpapi", "DPAPI-STANDIN" + random_bytes(32)) &&
                  write_new_file(root / "Locks" / "backend.lock", "");
  if (!ok) {
    std::fputs("belvanto-backend: Mandantendaten konnten nicht angelegt werden\n", stderr);
    return 1;
  }
  return 0;
}

std::string ready_line(const Modes& modes, const std::string& record) {
  std::string payload = modes.bad_json ? std::string("{\"schema\":\"norvane.belvanto-instance/v1\",\"port\":") : record;
  std::string line = std::string(kPrefix) + (modes.ready_prefix_twice ? std::string(kPrefix) : "") + payload;
  const std::string end = modes.ready_crlf ? "\r\n" : "\n";
  if (modes.ready_line_bytes && line.size() + end.size() < *modes.ready_line_bytes)
    line.append(*modes.ready_line_bytes - line.size() - end.size(), ' ');
  return line + end;
}

int serve_backend(std::uint16_t requested_port, const Modes& modes) {
  const std::string release = read_all_stdin();
  append_log_line(request_log_path(), {{"start", true},
                                       {"args", {"--port", std::to_string(requested_port)}},
                                       {"stdin", release},
                                       {"env", launch_environment()}});
  if (release != "1") {
    std::fprintf(stderr, "belvanto-backend: Freigabebyte fehlt (%zu Bytes erhalten)\n", release.size());
    return 3;
  }
  if (modes.exit_before_ready) return *modes.exit_before_ready;
  if ((modes.session_helper_file && !start_session_helper(*modes.session_helper_file)) ||
      (modes.helpers_file && !start_helpers(*modes.helpers_file))) {
    std::fputs("belvanto-backend: Hilfsprozess konnte nicht gestartet werden\n", stderr);
    return 5;
  }

  auto listener = platform::tcp_listen_loopback(requested_port);
  if (!listener) {
    std::fprintf(stderr, "belvanto-backend: Port %u nicht verfuegbar (%s)\n", unsigned{requested_port},
                 platform::win32_text(listener.error().code).c_str());
    return 4;
  }
  static Backend backend;
  backend.modes = modes;
  backend.port = platform::tcp_local_port(*listener).value_or(requested_port);
  backend.token = env_text("BELVANTO_INSTANCE_TOKEN");
  backend.home = env_text("BELVANTO_HOME");
  backend.request_log = request_log_path();
  const auto status = platform::env_get("BELVANTO_DOUBLE_BACKUP_STATUS");
  backend.backup_status = status && status->utf8 ? *status->utf8 : std::string("{\"pending\":false}");
  if (const auto hint = platform::env_get("BELVANTO_DOUBLE_FOLDER_HINT"); hint && hint->utf8)
    backend.folder_hint = *hint->utf8;

  unsigned reported_port = backend.port;
  if (modes.wrong_port) reported_port = *modes.wrong_port != 0 ? *modes.wrong_port : (backend.port + 1u) & 0xffffu;
  const nlohmann::ordered_json record = {{"schema", "norvane.belvanto-instance/v1"},
                                         {"tenant_id", env_text("BELVANTO_TENANT_ID")},
                                         {"root", backend.home},
                                         {"instance_id", env_text("BELVANTO_INSTANCE_ID")},
                                         {"port", reported_port},
                                         {"pid", own_pid()},
                                         {"ready", true}};
  backend.ready_record = record.dump();

  std::thread server([listener = std::move(*listener)]() mutable { serve(std::move(listener), backend); });

  if (modes.late_ready_ms) std::this_thread::sleep_for(std::chrono::milliseconds(*modes.late_ready_ms));
  if (modes.random_ready) {
    write_stdout(random_bytes(512) + "\n");
  } else if (!modes.no_ready) {
    write_stdout(ready_line(modes, backend.ready_record));
  }
  if (modes.crash_after_ready_ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(*modes.crash_after_ready_ms));
    std::fflush(nullptr);
    std::_Exit(70);
  }
  if (modes.chatter) {
    for (unsigned n = 1;; ++n) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      write_stdout("BELVANTO_DOUBLE_CHATTER " + std::to_string(n) + "\n");
    }
  }
  server.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  prepare_stdio();
  Modes modes;
  if (const auto error = parse_modes(env_text("BELVANTO_DOUBLE_MODE"), modes)) {
    std::fprintf(stderr, "belvanto-backend: %s\n", error->c_str());
    return 2;
  }
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--initialize-tenant") return initialize_tenant(modes);
  if (args.size() == 2 && args[0] == "--port") {
    const auto port = parse_unsigned_decimal(args[1], 65535, false);
    if (port) return serve_backend(static_cast<std::uint16_t>(*port), modes);
  }
  std::fputs("Aufruf: belvanto-backend --port N | --initialize-tenant\n", stderr);
  return 2;
}
