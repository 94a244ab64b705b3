// What it costs that the transport asks where a tenant page's requests lead, measured side by
// side in one browser. Two tenant windows carry the same transport to the same loopback
// server as their backend; one with the whole transport ("now"), the other with the judgement
// the transport made before it resolved names ("before": names go to the network unasked).
// Prints the median load time of a tenant page, with only its own images and with images from
// outside names too, and the ratio now / before; then how long a fetch to this machine's host
// name takes for a port with a silent listener and for a closed port (the time by which a page
// could tell open ports from closed ones).
//
//   BELVANTO_BROWSER_ARGS=--headless=new build/linux/bin/belvanto_bench_local_target [loads per round]
// (five rounds; about five minutes with the default of 16, most of it the outside names)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/host_addresses.h"
#include "records/backend_state.h"
#include "web_transport/app_origin.h"
#include "web_transport/loopback_refusal.h"
#include "web_transport/request_capture.h"
#include "web_transport/transport_failure.h"
#include "webview/application.h"

namespace {

using namespace belvanto;
using namespace belvanto::webview;

constexpr int kOwnImages = 20;
constexpr int kOutsideImages = 10;

// A small PNG-sized answer; the browser need not decode it for the load to count.
const std::string kImage(64, 'x');

// The tenant page: its own images, and with "/namen.html" images from outside names, with
// "/adressen.html" images from an outside address.
std::string page(const std::string& path) {
  std::string html = "<!doctype html><title>Messung</title><p>Messung</p>";
  for (int i = 0; i < kOwnImages; ++i) html += "<img src=\"/bild?" + std::to_string(i) + "\">";
  for (int i = 0; i < kOutsideImages; ++i) {
    const std::string n = std::to_string(i);
    // Names and an address that lead nowhere here, as a page's outside images do on a machine
    // without a way out.
    if (path == "/namen.html") html += "<img src=\"https://bild" + n + ".fremd.example/x.png?" + n + "\">";
    if (path == "/adressen.html") html += "<img src=\"https://198.51.100.7/x.png?" + n + "\">";
  }
  return html;
}

// Runs a script in the window's page; its promise's number, or -1.
double run_script(Window& window, const std::string& script) {
  auto answer = std::make_shared<std::promise<std::string>>();
  auto future = answer->get_future();
  (void)window.with_webview([script, answer](const std::shared_ptr<WebView>& view) {
    view->execute_script(script, [answer](HResult code, std::string json) {
      if (failed(code)) std::fprintf(stderr, "Skript fehlgeschlagen: %s\n", json.c_str());
      answer->set_value(failed(code) ? "-1" : json);
    });
  });
  try {
    return std::stod(future.get());
  } catch (const std::exception&) {
    return -1;
  }
}

bool wait_loaded(Window& window) {
  for (int i = 0; i < 500; ++i) {
    if (run_script(window, "document.readyState === 'complete' && document.title === 'Messung' ? 1 : 0") == 1) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A loopback HTTP/1.1 server as the tenant's backend: the pages and the images.
class BackendServer {
 public:
  BackendServer() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    listen(listener_, 64);
    socklen_t size = sizeof(address);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    accepting_ = std::thread([this] { accept_loop(); });
  }
  // Ends the accept loop and joins every thread; the shell's transport closes each connection
  // after its answer.
  ~BackendServer() {
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    accepting_.join();
    for (auto& client : clients_) client.join();
  }
  BackendServer(const BackendServer&) = delete;
  BackendServer& operator=(const BackendServer&) = delete;
  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }

 private:
  void accept_loop() {
    for (;;) {
      const int client = accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      clients_.emplace_back([client] { serve(client); });
    }
  }
  static void serve(int client) {
    std::string buffer;
    char chunk[8192];
    while (buffer.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = read(client, chunk, sizeof(chunk));
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    std::string body = kImage;
    std::string type = "image/png";
    const auto path_end = buffer.find_first_of("? ", 4);
    const std::string path = buffer.size() > 4 && path_end != std::string::npos ? buffer.substr(4, path_end - 4) : "";
    if (path.ends_with(".html")) {
      body = page(path);
      type = "text/html";
    }
    const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nCache-Control: no-store\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    if (write(client, response.data(), response.size()) < 0) {
      // The page went away: nothing to tell it.
    }
    close(client);
  }
  int listener_ = -1;
  int port_ = 0;
  std::thread accepting_;
  std::vector<std::thread> clients_;  // the accept loop's alone until it has ended
};

// A listener on every address that takes connections and never answers: a local service
// that a page's TLS handshake waits for.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    listen(fd_, 64);
    socklen_t size = sizeof(address);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd wanted{fd_, POLLIN, 0};
        if (poll(&wanted, 1, 50) <= 0) continue;
        const int client = accept(fd_, nullptr, nullptr);
        if (client >= 0) held_.push_back(client);
      }
    });
  }
  ~SilentListener() {
    stop_ = true;
    thread_.join();
    for (int client : held_) close(client);
    close(fd_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<int> held_;  // the listener thread's alone until it has ended
  std::thread thread_;
};

// The transport as it judged requests before it resolved names: requests for the app origin,
// for other hosts of the shell's domain and for loopback hosts as written go to the transport;
// every other request goes to the network unasked.
void install_judgement_as_written(const std::shared_ptr<WebView>& view, const BackendInstance& backend, AppHandle& app,
                                  TransportRecord& record) {
  auto state = std::make_shared<TransportHandlerState>();
  state->instance = backend;
  state->app = &app;
  state->record = &record;
  state->environment = view->environment().value();
  state->webview = view;
  state->cookie_manager = view->cookie_manager().value();
  view->add_web_resource_requested_filter("*", ResourceContext::all);
  view->add_web_resource_requested([state](WebView& sender, const std::shared_ptr<WebResourceRequestedEventArgs>& args) {
    const std::string uri = (*args->request())->uri().value();
    if (!strip_app_origin(uri, state->instance.tenant_id) && !is_app_domain_url(uri) && !is_foreign_loopback_url(uri, 0)) {
      return kSOk;
    }
    return on_web_resource_requested(state, sender, args);
  });
}

// The median of `loads` loads of the page into a frame of the window's tenant page, in ms.
constexpr const char* kLoads = R"JS(
(async (path, loads) => {
  const once = () => new Promise((done) => {
    const frame = document.createElement('iframe');
    const start = performance.now();
    frame.onload = () => { const took = performance.now() - start; frame.remove(); done(took); };
    frame.src = path + '?' + Math.random();
    document.body.append(frame);
  });
  for (let i = 0; i < 3; ++i) await once();
  const times = [];
  for (let i = 0; i < loads; ++i) times.push(await once());
  times.sort((a, b) => a - b);
  return times[Math.floor(times.length / 2)];
})
)JS";

// How long a fetch to url takes until the page has its answer or its error, in ms.
constexpr const char* kFetchTime = R"JS(
(async (url) => {
  const start = performance.now();
  try { await fetch(url, {mode: 'no-cors', signal: AbortSignal.timeout(20000)}); } catch (e) {}
  return performance.now() - start;
})
)JS";

}  // namespace

int main(int argc, char** argv) {
  const int loads = argc > 1 ? std::atoi(argv[1]) : 16;
  BackendServer server;
  SilentListener silent;
  const auto folder = std::filesystem::temp_directory_path() / ("belvanto-bench-" + std::to_string(getpid()));
  auto app = make_application({{}, folder});
  int code = 0;
  app->set_setup([&](Application& application) -> Status {
    auto started = application.spawn("bench", [&application, &server, &silent, &folder, loads, &code](std::stop_token) {
      const auto give_up = [&](const std::string& why) {
        std::fprintf(stderr, "%s\n", why.c_str());
        code = 1;
        application.request_exit(1);
      };
      const BackendInstance backend{"B1", folder.string(), "bench", "token", 0, server.port()};
      // The transports' record outlives the application, as the shell's state does.
      static TransportRecord record;
      WindowTemplate now_tpl;
      now_tpl.label = "jetzt";
      WindowTemplate before_tpl;
      before_tpl.label = "vorher";
      auto now = application.build_window(now_tpl, {});
      auto before = application.build_window(before_tpl, {});
      if (!now || !before) return give_up("Fenster nicht gebaut");
      if (auto attached = attach_web_transport(application, record, **now, backend); !attached) {
        return give_up("Transport: " + attached.error().text);
      }
      std::promise<void> installed;
      (void)(*before)->with_webview([&](const std::shared_ptr<WebView>& view) {
        install_judgement_as_written(view, backend, application, record);
        installed.set_value();
      });
      installed.get_future().wait();
      const std::string origin = tenant_app_origin(backend.tenant_id);
      for (auto* window : {&**now, &**before}) static_cast<void>(window->navigate(origin + "/seite.html"));
      if (!wait_loaded(**now) || !wait_loaded(**before)) return give_up("Seiten nicht geladen");

      std::printf("tenant page load into a frame of the tenant page, median (ms)\n");
      struct Kind {
        const char* what;
        const char* path;
        int outside;
        int loads;
      };
      // The outside names wait for the resolver's time-out here: fewer loads.
      const Kind kinds[] = {{"own images only", "/seite.html", 0, loads},
                            {"and outside address", "/adressen.html", kOutsideImages, loads},
                            {"and outside names", "/namen.html", kOutsideImages, std::max(1, loads / 8)}};
      for (const auto& kind : kinds) {
        const std::string script = std::string(kLoads) + "('" + kind.path + "', " + std::to_string(kind.loads) + ")";
        // Alternated, so that both windows see the same load of the machine and neither goes first.
        std::vector<double> now_times;
        std::vector<double> before_times;
        for (int round = 0; round < 5; ++round) {
          if (round % 2 == 0) before_times.push_back(run_script(**before, script));
          now_times.push_back(run_script(**now, script));
          if (round % 2 == 1) before_times.push_back(run_script(**before, script));
        }
        std::sort(now_times.begin(), now_times.end());
        std::sort(before_times.begin(), before_times.end());
        const double n = now_times[2];
        const double b = before_times[2];
        std::printf("  %-20s (%d own, %2d outside images, %3d loads): before %8.2f  now %8.2f  ratio now/before %.2f\n",
                    kind.what, kOwnImages, kind.outside, kind.loads * 5, b, n, n / b);
        std::fflush(stdout);
      }
      std::fflush(stdout);

      // A port with a listener and a closed one, both on this machine's host name.
      const std::string name = platform::this_host_name();
      int closed_port = 0;
      {
        const int probe = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        socklen_t size = sizeof(address);
        getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size);
        closed_port = ntohs(address.sin_port);
        close(probe);
      }
      std::printf("fetch to https://%s:<port>/ from the tenant page (ms): open port | closed port\n", name.c_str());
      const std::string open_fetch = std::string(kFetchTime) + "('https://" + name + ":" + std::to_string(silent.port()) + "/')";
      const std::string closed_fetch = std::string(kFetchTime) + "('https://" + name + ":" + std::to_string(closed_port) + "/')";
      for (const auto& [what, window, rounds] :
           {std::tuple<const char*, Window*, int>{"before", &**before, 1}, {"now", &**now, 9}}) {
        // Alternated; the median of the rounds (a single round before: each open port waits for the
        // page's own time-out of 20 s).
        std::vector<double> open_times;
        std::vector<double> closed_times;
        for (int round = 0; round < rounds; ++round) {
          if (round % 2 == 0) open_times.push_back(run_script(*window, open_fetch));
          closed_times.push_back(run_script(*window, closed_fetch));
          if (round % 2 == 1) open_times.push_back(run_script(*window, open_fetch));
        }
        std::sort(open_times.begin(), open_times.end());
        std::sort(closed_times.begin(), closed_times.end());
        std::printf("  %-6s %8.1f | %8.1f  (median of %d)\n", what, open_times[open_times.size() / 2],
                    closed_times[closed_times.size() / 2], rounds);
      }
      application.request_exit(0);
    });
    if (!started) return fail("Messung kann nicht starten");
    return ok();
  });
  const int exit_code = app->run({});
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return exit_code != 0 ? exit_code : code;
}
