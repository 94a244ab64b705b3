/*
 * Helpers that the benchmarks share for starting the shell, hosting their own browser, talking to
 * its pages and serving loopback HTTP. IsolatedRoad points a ShellEnvironment at its own home,
 * port and instance id; start_on_tenant_page and beside_shell build on it and end the shell
 * through end_shell. run_in_own_application runs a measurement on a spawned thread of a webview
 * application, and run_script hands each script to the webview through with_webview and waits on a
 * promise; script_number and run_script_until wrap it. TcpListener accepts on its own thread and
 * gives every connection a thread that runs the serve function.
 */
#include "shell_bench.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/fs.h"
#include "support/unique_name.h"
#include "webview/application.h"
#include "webview/web_resource.h"

namespace belvanto::bench {

namespace fs = std::filesystem;

namespace {

// A socket bound to a free port of the address; its descriptor and port.
std::pair<int, std::uint16_t> bound_socket(in_addr_t address) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("kein Socket");
  // Value-initialised, so sin_port is 0 and bind lets the kernel choose a free port, which
  // getsockname then reads back.
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_addr.s_addr = htonl(address);
  socklen_t size = sizeof(where);
  if (bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof(where)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&where), &size) != 0) {
    // The descriptor is closed before throwing so a failed bind leaves nothing open.
    close(fd);
    throw std::runtime_error("kein freier Port");
  }
  return {fd, ntohs(where.sin_port)};
}

}  // namespace

IsolatedRoad::IsolatedRoad(test::ShellEnvironment& shell)
    : home(shell.temp() / "belvanto-buildtest" / "smoke-app-data"), port(test::reserved_port()) {
  shell.set("BELVANTO_HOME", platform::path_to_utf8(home).c_str());
  shell.set("BELVANTO_DESKTOP_PORT", std::to_string(port).c_str());
  shell.set("BELVANTO_SINGLE_INSTANCE_ID", ("Local\\Norvane.Belvanto.build-test." + test::unique_digits()).c_str());
  shell.set("BELVANTO_WINDOW_TITLE", "Belvanto Buildtest (Messung)");
  shell.set("BELVANTO_TEST_MESSAGE_BOX_LOG", (shell.temp() / "boxes.log").c_str());
  for (const char* name : {"BELVANTO_DOUBLE_REQUEST_LOG", "BELVANTO_DOUBLE_MODE", "BELVANTO_DOUBLE_BACKUP_STATUS",
                           "BELVANTO_TEST_MESSAGE_BOX_ANSWER"}) {
    shell.set(name, nullptr);
  }
}

// The mode is set before start so the started shell sees it; && makes eval_until run only once the
// result file exists within 60 s. On failure the shell is ended here and the caller gets no child.
std::optional<test::Child> start_on_tenant_page(test::ShellEnvironment& shell, const IsolatedRoad& road) {
  shell.set("BELVANTO_DOUBLE_MODE", "bench-open");
  test::Child child = shell.start();
  const bool loaded =
      test::wait_until([&] { return fs::exists(road.result_file()); }, std::chrono::seconds(60)) &&
      shell.eval_until("main", std::string("location.origin === '") + kTenantOrigin + "' && document.readyState === 'complete'");
  if (!loaded) {
    std::fprintf(stderr, "Die Shell hat die Seite des Mandanten nicht geladen.\n%s", child.errors().c_str());
    end_shell(child, shell.temp());
    return std::nullopt;
  }
  return std::optional<test::Child>(std::move(child));
}

// measure waits on futures that with_webview callbacks fulfil, so it runs on a thread spawned from
// setup while run drives the application.
int run_in_own_application(const fs::path& folder, const std::function<int(webview::Application&)>& measure) {
  // The direct road: the browser passes every request on, a shared worker's too.
  webview::ApplicationOptions options{{}, folder, {}};
  options.pause_workers_requests = false;
  options.direct_network = true;
  auto app = webview::make_application(std::move(options));
  int code = 0;
  app->set_setup([&](webview::Application& application) -> Status {
    auto started = application.spawn("bench", [&](std::stop_token) {
      try {
        code = measure(application);
      } catch (const std::exception& error) {
        std::fprintf(stderr, "Messung fehlgeschlagen: %s\n", error.what());
        code = 1;
      }
      // Called both after a normal return and after an exception, so run always comes back with
      // the measurement's code.
      application.request_exit(code);
    });
    if (!started) return fail("Messung kann nicht starten");
    return ok();
  });
  const int exit_code = app->run({});
  std::error_code ignored;
  // The folder is removed whatever the outcome; removal errors are ignored.
  fs::remove_all(folder, ignored);
  // A failure of the application itself wins over the measurement's own code.
  return exit_code != 0 ? exit_code : code;
}

// The result rests only on whether every process naming the folder is gone within 15 s, not on
// whether wait_for saw the child end.
bool end_shell(test::Child& child, const fs::path& folder) {
  child.kill();
  child.wait_for(std::chrono::seconds(10));
  return test::wait_until([&] { return test::processes_naming(folder).empty(); }, std::chrono::seconds(15));
}

int beside_shell(const std::function<int(webview::Application&, test::ShellEnvironment&, const IsolatedRoad&,
                                         unsigned long shell_pid)>& measure) {
  test::ShellEnvironment shell;
  const IsolatedRoad road(shell);
  auto started = start_on_tenant_page(shell, road);
  if (!started) return 1;
  test::Child& child = *started;
  // The benchmark's own browser reads no script requests and writes no window events: those
  // folders belong to the shell.
  shell.set("BELVANTO_TEST_SCRIPT_DIR", nullptr);
  shell.set("BELVANTO_TEST_EVENT_LOG", nullptr);
  const int code = run_in_own_application(shell.temp() / "direct-web", [&](webview::Application& application) {
    return measure(application, shell, road, child.pid());
  });
  // Leftover processes are only reported; the measurement's code is returned as it is.
  if (!end_shell(child, shell.temp())) std::fprintf(stderr, "Prozesse der Shell laufen noch\n");
  return code;
}

std::shared_ptr<webview::Window> open_backend_page(
    webview::Application& application, const IsolatedRoad& road, const std::string& label,
    const std::function<void(const std::shared_ptr<webview::WebView>&)>& prepare) {
  webview::WindowTemplate tpl;
  tpl.label = label;
  tpl.url = "http://127.0.0.1:" + std::to_string(road.port) + "/bench/seite";
  auto window = application.build_window(tpl, {});
  if (!window) {
    std::fprintf(stderr, "Fenster: %s\n", window.error().text.c_str());
    return nullptr;
  }
  // prepare runs through with_webview, and waiting on the promise ensures its handlers are in
  // place before the page is first polled.
  if (prepare) {
    std::promise<void> prepared;
    const auto handed = (*window)->with_webview([&](const std::shared_ptr<webview::WebView>& view) {
      prepare(view);
      prepared.set_value();
    });
    if (!handed) {
      std::fprintf(stderr, "Fenster: %s\n", handed.error().text.c_str());
      return nullptr;
    }
    prepared.get_future().wait();
  }
  if (!run_script_until(**window, "document.readyState === 'complete' && document.title === 'Messung'", std::chrono::seconds(30))) {
    std::fprintf(stderr, "Die Seite des Backends wurde nicht geladen\n");
    return nullptr;
  }
  return *window;
}

// The promise sits in a shared_ptr captured by value, so a completion callback that fires after
// this function has timed out still has a live promise to set; it is set exactly once, by the
// callback or by the failed start.
nlohmann::json run_script(webview::Window& window, const std::string& script, std::chrono::milliseconds timeout) {
  struct Answer {
    bool ok = false;
    std::string json;
  };
  auto answer = std::make_shared<std::promise<Answer>>();
  auto future = answer->get_future();
  const auto handed = window.with_webview([script, answer](const std::shared_ptr<webview::WebView>& view) {
    const webview::HResult started = view->execute_script(script, [answer](webview::HResult code, std::string json) {
      answer->set_value({!webview::failed(code), std::move(json)});
    });
    if (webview::failed(started)) answer->set_value({false, "Skript nicht gestartet"});
  });
  if (!handed) throw std::runtime_error(handed.error().text);
  // On timeout the exception leaves the promise behind for a late answer.
  if (future.wait_for(timeout) != std::future_status::ready) throw std::runtime_error("keine Antwort der Seite");
  const Answer got = future.get();
  if (!got.ok) throw std::runtime_error(got.json);
  // The page's answer is JSON text; parse throws on anything else, which callers handle as a
  // failed script.
  return nlohmann::json::parse(got.json);
}

// -1 marks any failure after the error is printed.
double script_number(webview::Window& window, const std::string& script) {
  try {
    return run_script(window, script).get<double>();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Skript fehlgeschlagen: %s\n", error.what());
    return -1;
  }
}

// Each attempt may itself wait 10 s, so the whole may run up to about 10 s past timeout; failed
// attempts count as not yet loaded and are retried every 20 ms.
bool run_script_until(webview::Window& window, const std::string& script, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    try {
      // Only the JSON value true ends the wait; a truthy number or string does not.
      if (run_script(window, script, std::chrono::seconds(10)) == true) return true;
    } catch (const std::exception&) {
      // The page is not there yet.
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Takes a copy to sort. Example: {3, 1, 2} gives 2; {4, 1, 3, 2} sorts to 1, 2, 3, 4 and gives (2
// + 3) / 2 = 2.5; empty gives 0.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Flushed so each aim line appears at once even when stdout is a pipe.
void print_aim(const std::string& what, const std::string& measured, const std::string& aim, bool held) {
  std::printf("aim | %s | %s | %s | %s\n", what.c_str(), measured.c_str(), aim.c_str(), held ? "held" : "MISSED");
  std::fflush(stdout);
}

// get_function is pasted in as JavaScript text; 50 untimed warm-up calls with 'w'-prefixed
// arguments come first, and the script's own median takes the upper middle value for an even
// count, unlike median().
std::string round_trip_script(const std::string& get_function, int calls) {
  return "(async (calls) => {\n"
         "  const get = " + get_function + ";\n" + R"JS(
  for (let i = 0; i < 50; ++i) await get('w' + i);
  const times = [];
  for (let i = 0; i < calls; ++i) {
    const start = performance.now();
    await get(i);
    times.push(performance.now() - start);
  }
  times.sort((a, b) => a - b);
  return times[Math.floor(times.length / 2)];
})()JS" + std::to_string(calls) + ")";
}

// atoll skips the blanks after the colon and stops at " kB", so "VmHWM:   1234 kB" gives 1234; -1
// when no line starts with the field followed by a colon, including an unreadable file.
long long status_kb(unsigned long pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atoll(line.c_str() + field.size() + 1);
  }
  return -1;
}

// Writing 5 to clear_refs resets the process's peak resident size; the result says only whether
// the write went through.
bool reset_peak(unsigned long pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

TcpListener::TcpListener(On on, std::function<void(int client)> serve) : serve_(std::move(serve)) {
  std::tie(listener_, port_) = bound_socket(on == On::loopback ? INADDR_LOOPBACK : INADDR_ANY);
  if (listen(listener_, 64) != 0) {
    close(listener_);
    throw std::runtime_error("Port nimmt keine Verbindungen an");
  }
  // Each accepted connection gets its own thread, kept in clients_ under the mutex; serve_ takes
  // over the descriptor.
  accepting_ = std::thread([this] {
    for (;;) {
      const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      // accept fails once the destructor shuts the socket down, which ends this thread.
      if (client < 0) return;
      std::lock_guard lock(mutex_);
      clients_.emplace_back([this, client] { serve_(client); });
    }
  });
}

// shutdown wakes the blocked accept, and the thread is joined before close so the descriptor is
// not closed under it; the destructor then waits until every serve_ call has returned.
TcpListener::~TcpListener() {
  shutdown(listener_, SHUT_RDWR);
  accepting_.join();
  close(listener_);
  std::lock_guard lock(mutex_);
  for (auto& client : clients_) client.join();
}

// The port was free at bind and has no listener after close, so a connection to it is refused.
std::uint16_t closed_port() {
  const auto [fd, port] = bound_socket(INADDR_ANY);
  close(fd);
  return port;
}

}  // namespace belvanto::bench
