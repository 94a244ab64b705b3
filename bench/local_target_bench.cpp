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
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/host_addresses.h"
#include "records/backend_state.h"
#include "shell_bench.h"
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

bool wait_loaded(Window& window) {
  return bench::run_script_until(window, "document.readyState === 'complete' && document.title === 'Messung'",
                                 std::chrono::seconds(10));
}

// The tenant's backend on a loopback HTTP/1.1 server: the pages and the images, one answer a
// connection.
void serve_backend(int client) {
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

// The connections a silent listener takes and never answers (a local service that a page's TLS
// handshake waits for), closed at the end.
struct HeldConnections {
  std::mutex mutex;
  std::vector<int> held;
  void hold(int client) {
    std::lock_guard lock(mutex);
    held.push_back(client);
  }
  ~HeldConnections() {
    for (int client : held) close(client);
  }
};

// The medians of two measurements taken alternately `rounds` times, so that both see the same
// load of the machine and neither always goes first.
std::pair<double, double> alternated(int rounds, const std::function<double()>& first, const std::function<double()>& second) {
  std::vector<double> first_times;
  std::vector<double> second_times;
  for (int round = 0; round < rounds; ++round) {
    if (round % 2 == 0) first_times.push_back(first());
    second_times.push_back(second());
    if (round % 2 == 1) first_times.push_back(first());
  }
  return {bench::median(first_times), bench::median(second_times)};
}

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
  bench::TcpListener server(bench::TcpListener::On::loopback, serve_backend);
  HeldConnections held;
  bench::TcpListener silent(bench::TcpListener::On::every_address, [&held](int client) { held.hold(client); });
  const auto folder = std::filesystem::temp_directory_path() / ("belvanto-bench-" + std::to_string(getpid()));
  return bench::run_in_own_application(folder, [&](Application& application) {
    const auto give_up = [](const std::string& why) {
      std::fprintf(stderr, "%s\n", why.c_str());
      return 1;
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
      const auto [b, n] = alternated(
          5, [&] { return bench::script_number(**before, script); }, [&] { return bench::script_number(**now, script); });
      std::printf("  %-20s (%d own, %2d outside images, %3d loads): before %8.2f  now %8.2f  ratio now/before %.2f\n",
                  kind.what, kOwnImages, kind.outside, kind.loads * 5, b, n, n / b);
      std::fflush(stdout);
    }
    std::fflush(stdout);

    // A port with a listener and a closed one, both on this machine's host name.
    const std::string name = platform::this_host_name();
    const int closed_port = bench::closed_port();
    std::printf("fetch to https://%s:<port>/ from the tenant page (ms): open port | closed port\n", name.c_str());
    const std::string open_fetch = std::string(kFetchTime) + "('https://" + name + ":" + std::to_string(silent.port()) + "/')";
    const std::string closed_fetch = std::string(kFetchTime) + "('https://" + name + ":" + std::to_string(closed_port) + "/')";
    for (const auto& [what, window, rounds] :
         {std::tuple<const char*, Window*, int>{"before", &**before, 1}, {"now", &**now, 9}}) {
      // The median of the rounds (a single round before: each open port waits for the page's own
      // time-out of 20 s).
      const auto [open, closed] =
          alternated(rounds, [&] { return bench::script_number(*window, open_fetch); },
                     [&] { return bench::script_number(*window, closed_fetch); });
      std::printf("  %-6s %8.1f | %8.1f  (median of %d)\n", what, open, closed, rounds);
    }
    return 0;
  });
}
