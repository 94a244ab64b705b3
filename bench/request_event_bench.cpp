// Round trip of small page fetch calls, in one browser: answered from memory through the
// layer's request event, against the same calls answered without interception by a loopback
// HTTP server. Prints both medians and their ratio (aim: at most 1.2).
//
//   BELVANTO_BROWSER_ARGS=--headless=new build/linux/bin/belvanto_bench_request_event [calls]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "webview/application.h"

namespace {

using namespace belvanto;
using namespace belvanto::webview;

constexpr const char* kMeasure = R"JS(
(async (calls) => {
  for (let i = 0; i < 50; ++i) await (await fetch('/data?w' + i)).text();
  const times = [];
  for (let i = 0; i < calls; ++i) {
    const start = performance.now();
    await (await fetch('/data?' + i)).text();
    times.push(performance.now() - start);
  }
  times.sort((a, b) => a - b);
  return times[Math.floor(times.length / 2)];
})
)JS";

const std::string kPage = "<!doctype html><title>Messung</title><p>Messung</p>";
const std::string kData = "{\"ok\":true}";

// A loopback HTTP/1.1 server with persistent connections: the page and the small answers.
class LoopbackServer {
 public:
  LoopbackServer() {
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
  // Ends the accept loop and joins every thread; the browser has closed its connections by then.
  ~LoopbackServer() {
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    accepting_.join();
    for (auto& client : clients_) client.join();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  int port() const { return port_; }

 private:
  void accept_loop() {
    for (;;) {
      const int client = accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      clients_.emplace_back([client] { serve(client); });
    }
  }
  std::thread accepting_;
  std::vector<std::thread> clients_;  // the accept loop's alone until it has ended
  static void serve(int client) {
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
      const bool page = head.rfind("GET /bench.html", 0) == 0;
      const std::string& body = page ? kPage : kData;
      const std::string response = std::string("HTTP/1.1 200 OK\r\nContent-Type: ") + (page ? "text/html" : "application/json") +
                                   "\r\nCache-Control: no-store\r\nContent-Length: " + std::to_string(body.size()) +
                                   "\r\nConnection: keep-alive\r\n\r\n" + body;
      if (write(client, response.data(), response.size()) < 0) break;
    }
    close(client);
  }
  int listener_ = -1;
  int port_ = 0;
};

double run_script(Window& window, const std::string& script) {
  auto answer = std::make_shared<std::promise<std::string>>();
  auto future = answer->get_future();
  (void)window.with_webview([script, answer](const std::shared_ptr<WebView>& view) {
    view->execute_script(script, [answer](HResult code, std::string json) { answer->set_value(failed(code) ? "-1" : json); });
  });
  return std::stod(future.get());
}

bool wait_loaded(Window& window) {
  for (int i = 0; i < 500; ++i) {
    try {
      if (run_script(window, "document.readyState === 'complete' && document.title === 'Messung' ? 1 : 0") == 1) return true;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 500;
  LoopbackServer server;
  const auto folder = std::filesystem::temp_directory_path() / ("belvanto-bench-" + std::to_string(getpid()));
  auto app = make_application({{}, folder});
  int code = 0;
  app->set_setup([&](Application& application) -> Status {
    auto started = application.spawn("bench", [&application, &server, calls, &code](std::stop_token) {
      WindowTemplate plain_tpl;
      plain_tpl.label = "direkt";
      plain_tpl.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/bench.html";
      WindowTemplate intercepted_tpl;
      intercepted_tpl.label = "abgefangen";
      // The second window is opened from the first: once the first shows its own page.
      auto plain = application.build_window(plain_tpl, {});
      if (plain && !wait_loaded(**plain)) {
        std::fprintf(stderr, "Seite nicht geladen\n");
        code = 1;
        application.request_exit(1);
        return;
      }
      auto intercepted = application.build_window(intercepted_tpl, {});
      if (!plain || !intercepted) {
        std::fprintf(stderr, "Fenster: %s\n", (!plain ? plain.error().text : intercepted.error().text).c_str());
        code = 1;
        application.request_exit(1);
        return;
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
      if (!wait_loaded(**plain) || !wait_loaded(**intercepted)) {
        std::fprintf(stderr, "Seiten nicht geladen\n");
        application.request_exit(1);
        return;
      }
      const std::string measure = std::string(kMeasure) + "(" + std::to_string(calls) + ")";
      const double direct = run_script(**plain, measure);
      const double through_layer = run_script(**intercepted, measure);
      std::printf("%d fetch calls, median round trip\n", calls);
      std::printf("  loopback server, no interception: %.3f ms\n", direct);
      std::printf("  request event, from memory:       %.3f ms\n", through_layer);
      std::printf("ratio (request event / loopback): %.2f\n", through_layer / direct);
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
