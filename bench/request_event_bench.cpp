// Round trip of small page fetch calls, in one browser: answered from memory through the
// layer's request event, and carried by the shell's request transport to the same loopback
// HTTP server that answers them directly without interception. Prints the medians and their
// ratios to the direct calls (aim for the request event: at most 1.0), and the threads each
// intercepted request passed through, as the layer measured them (test builds): a name per
// thread in the order the threads first worked on the request.
//
//   BELVANTO_BROWSER_ARGS=--headless=new build/linux/bin/belvanto_bench_request_event [calls]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "records/backend_state.h"
#include "shell_bench.h"
#include "web_transport/app_origin.h"
#include "web_transport/request_capture.h"
#include "web_transport/transport_failure.h"
#include "webview/application.h"
#include "webview/request_trace.h"

namespace {

using namespace belvanto;
using namespace belvanto::webview;

// A small fetch call, checked.
constexpr const char* kGet = R"JS(async (n) => {
    const text = await (await fetch('/data?' + n)).text();
    if (text !== '{"ok":true}') throw new Error(text);
  })JS";

const std::string kPage = "<!doctype html><title>Messung</title><p>Messung</p>";
const std::string kData = "{\"ok\":true}";

// The loopback HTTP/1.1 server's answers, with persistent connections: the page and the small
// answers.
void serve(int client) {
  int one = 1;
  setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  std::string buffer;
  char chunk[8192];
  for (;;) {
    const auto end = buffer.find("\r\n\r\n");
    if (end == std::string::npos) {
      const ssize_t n = read(client, chunk, sizeof(chunk));
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    const std::string head = buffer.substr(0, end);
    buffer.erase(0, end + 4);
    // The shell's transport asks for the end of the connection after each answer.
    const bool last = head.find("\r\nConnection: close") != std::string::npos;
    const bool page = head.rfind("GET /bench.html", 0) == 0;
    const std::string& body = page ? kPage : kData;
    const std::string response = std::string("HTTP/1.1 200 OK\r\nContent-Type: ") + (page ? "text/html" : "application/json") +
                                 "\r\nCache-Control: no-store\r\nContent-Length: " + std::to_string(body.size()) +
                                 "\r\nConnection: keep-alive\r\n\r\n" + body;
    if (write(client, response.data(), response.size()) < 0 || last) break;
  }
  close(client);
}

// How the requests of one measurement went, thread by thread.
void print_thread_paths(const char* what, const RequestThreadPaths& seen) {
  std::printf("  %s: %zu requests, at most %zu threads each, %zu through the UI thread\n", what, seen.requests,
              seen.most_threads, seen.through_ui);
  for (const auto& [path, count] : seen.paths) std::printf("    %6zu  %s\n", count, path.c_str());
}

bool wait_loaded(Window& window) {
  return bench::run_script_until(window, "document.readyState === 'complete' && document.title === 'Messung'",
                                 std::chrono::seconds(10));
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 500;
  bench::TcpListener server(bench::TcpListener::On::loopback, serve);
  const auto folder = std::filesystem::temp_directory_path() / ("belvanto-bench-" + std::to_string(getpid()));
  return bench::run_in_own_application(folder, [&](Application& application) {
    WindowTemplate plain_tpl;
    plain_tpl.label = "direkt";
    plain_tpl.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/bench.html";
    WindowTemplate intercepted_tpl;
    intercepted_tpl.label = "abgefangen";
    WindowTemplate transport_tpl;
    transport_tpl.label = "transport";
    // The second window is opened from the first: once the first shows its own page.
    auto plain = application.build_window(plain_tpl, {});
    if (plain && !wait_loaded(**plain)) {
      std::fprintf(stderr, "Seite nicht geladen\n");
      return 1;
    }
    auto intercepted = application.build_window(intercepted_tpl, {});
    auto transported = application.build_window(transport_tpl, {});
    if (!plain || !intercepted || !transported) {
      std::fprintf(stderr, "Fenster: %s\n",
                   (!plain ? plain.error().text : !intercepted ? intercepted.error().text : transported.error().text).c_str());
      return 1;
    }
    std::promise<void> installed;
    (void)(*intercepted)->with_webview([&](const std::shared_ptr<WebView>& view) {
      auto environment = view->environment().value();
      view->add_web_resource_requested_filter("https://bench.belvanto-shell.invalid/*", ResourceContext::all);
      view->add_web_resource_requested([environment](WebView&, const std::shared_ptr<WebResourceRequestedEventArgs>& args) {
        const bool page = (*args->request())->uri().value().ends_with("/bench.html");
        args->put_response(environment
                               ->create_web_resource_response(page ? kPage : kData, 200, "OK",
                                                              page ? "Content-Type: text/html\r\n" : "Content-Type: application/json\r\n")
                               .value());
        return kSOk;
      });
      installed.set_value();
    });
    installed.get_future().wait();
    (void)(*intercepted)->navigate("https://bench.belvanto-shell.invalid/bench.html");
    // The shell's transport, to the loopback server as its backend.
    const BackendInstance backend{"B1", folder.string(), "bench", "token", 0, server.port()};
    // The transport's record outlives the application, as the shell's state does.
    static TransportRecord record;
    if (auto attached = attach_web_transport(application, record, **transported, backend); !attached) {
      std::fprintf(stderr, "Transport: %s\n", attached.error().text.c_str());
      return 1;
    }
    (void)(*transported)->navigate(tenant_app_origin(backend.tenant_id) + "/bench.html");
    if (!wait_loaded(**plain) || !wait_loaded(**intercepted) || !wait_loaded(**transported)) {
      std::fprintf(stderr, "Seiten nicht geladen\n");
      return 1;
    }
    const std::string measure = bench::round_trip_script(kGet, calls);
    const double direct = bench::script_number(**plain, measure);
    reset_request_thread_paths();
    const double through_layer = bench::script_number(**intercepted, measure);
    const auto layer_paths = request_thread_paths();
    std::printf("%d fetch calls, median round trip\n", calls);
    std::printf("  loopback server, no interception: %.3f ms\n", direct);
    std::printf("  request event, from memory:       %.3f ms\n", through_layer);
    std::fflush(stdout);
    reset_request_thread_paths();
    const double through_transport = bench::script_number(**transported, measure);
    std::printf("  request transport, to the server: %.3f ms\n", through_transport);
    std::printf("ratio (request event / loopback): %.2f (aim: at most 1.0)\n", through_layer / direct);
    std::printf("ratio (request transport / loopback): %.2f\n", through_transport / direct);
    std::printf("threads a page request passed through (measured by the layer; a name per thread)\n");
    print_thread_paths("request event", layer_paths);
    print_thread_paths("request transport", request_thread_paths());
    return 0;
  });
}
