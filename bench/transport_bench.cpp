// The shell's request transport against the backend reached directly, in one run, with one
// backend. The built shell starts on the isolated road (tenant M1, the stand-in backend with its
// switch bench-open, a headless browser); its tenant page under https://m1.belvanto-shell.invalid
// fetches, and the shell carries every request to the backend. A second browser of the same
// program with the same arguments, started by this benchmark through the same web-view layer
// (whose windows pass a page's requests to the network untouched), loads the backend's own
// page /bench/seite from http://127.0.0.1:PORT and makes the same requests there. The shell's
// own browser cannot be used for that page: the shell refuses loopback addresses in its
// windows. Both sides talk to the same backend, one connection per request.
//
// Measured in the pages with performance.now(), after a warm-up:
//   - the median round trip of N small GETs (64 bytes each, default 500);
//   - a 20 MB body downloaded (GET) and uploaded (POST), five rounds after a warm-up, each round
//     through every road in turn (the road that goes first changes from round to round).
// Prints the medians and the ratios transport / direct: for the round trip (aim: at most 1.25),
// and, as the median of the rounds' ratios, for the download (aim: at most 1.0) and the upload
// (aim: at most 1.25).
//
// A third road shows what the browser alone costs an upload that it pauses: a third window of
// the benchmark's own browser loads the same backend page, and its web view takes the uploads
// to /bench/empfang as a request handler that leaves them unanswered, so that the browser sends
// them on to the backend itself. The body crosses the pipe once, as it does for the transport,
// and nothing of the shell's transport is on its way. Its ratio (paused time / direct time) is
// the floor of any road that takes a page-built body from the paused request.
//
// Then the shell's peak memory per body size, each way: the shell's high-water mark of resident
// memory (VmHWM) is reset (clear_refs) before each transfer and read after it, and printed with
// its growth over the resident memory before the transfer in multiples of the body size (aim:
// about 3 at most, plus a few MB).
//
// With --bodies-only, the peak memory is left out.
//
//   BELVANTO_BROWSER_ARGS=--headless=new build/linux/bin/belvanto_bench_transport [calls] [--bodies-only]
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <iterator>
#include <string_view>
#include <thread>
#include <vector>

#include "shell_bench.h"
#include "webview/application.h"
#include "webview/web_resource.h"

namespace {

namespace fs = std::filesystem;
using namespace belvanto;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr long long kBodyBytes = 20'000'000;
// Rounds after the one that warms up; each runs both roads, one after the other, so that a
// change of the machine's load meets both alike.
constexpr int kBodyRounds = 5;

// A GET of 64 bytes, checked: the round trips are measured with it.
constexpr const char* kSmallGet = R"JS(async (n) => {
    const answer = await fetch('/bench/body?bytes=64&n=' + n);
    const text = await answer.text();
    if (answer.status !== 200 || text.length !== 64) throw new Error('Antwort ' + answer.status + ', ' + text.length + ' Bytes');
  })JS";

// One round of a download and an upload of `bytes`: their times in ms (the bytes checked).
constexpr const char* kBodies = R"JS(
(async (bytes, n) => {
  const data = new Uint8Array(bytes).fill(97);
  let start = performance.now();
  const got = await (await fetch('/bench/body?bytes=' + bytes + '&n=' + n)).arrayBuffer();
  const down = performance.now() - start;
  if (got.byteLength !== bytes) throw new Error('Download: ' + got.byteLength + ' Bytes');
  start = performance.now();
  const answer = await fetch('/bench/empfang?n=' + n, {method: 'POST', body: data});
  const arrived = (await answer.json()).bytes;
  const up = performance.now() - start;
  if (arrived !== bytes) throw new Error('Upload: ' + arrived + ' von ' + bytes + ' Bytes angekommen');
  return {down, up};
})
)JS";

constexpr long long kMemorySizes[] = {1'000'000, 20'000'000, 100'000'000, 268'435'456};

// One transfer of `bytes` each way, in turn: "down" fetches /bench/body, "up" posts bytes of
// every value to /bench/empfang; resolves to the bytes that arrived.
constexpr const char* kOneTransfer = R"JS(
(async (way, bytes) => {
  if (way === 'down') return (await (await fetch('/bench/body?bytes=' + bytes)).arrayBuffer()).byteLength;
  const data = new Uint8Array(bytes);
  for (let i = 0; i < bytes; ++i) data[i] = i * 7 & 255;
  return (await (await fetch('/bench/empfang', {method: 'POST', body: data})).json()).bytes;
})
)JS";

using Evaluate = std::function<json(const std::string& script, std::chrono::milliseconds timeout)>;

double megabytes_per_second(double ms) { return static_cast<double>(kBodyBytes) / 1e6 / (ms / 1000.0); }

int measure(webview::Application& application, test::ShellEnvironment& shell, const bench::IsolatedRoad& road,
            int calls, bool bodies_only, unsigned long shell_pid) {
  const auto direct_window = bench::open_backend_page(application, road, "direkt");
  if (!direct_window) return 1;
  const Evaluate direct = [&](const std::string& script, std::chrono::milliseconds timeout) {
    return bench::run_script(*direct_window, script, timeout);
  };
  const std::string uploads = "http://127.0.0.1:" + std::to_string(road.port) + "/bench/empfang*";
  const auto paused_window = bench::open_backend_page(application, road, "angehalten", [&](const std::shared_ptr<webview::WebView>& view) {
    view->add_web_resource_requested_filter(uploads, webview::ResourceContext::all);
    // No answer: the browser sends the request on as the page made it.
    view->add_web_resource_requested([](webview::WebView&, const std::shared_ptr<webview::WebResourceRequestedEventArgs>&) {
      return webview::kSOk;
    });
  });
  if (!paused_window) return 1;
  const Evaluate paused = [&](const std::string& script, std::chrono::milliseconds timeout) {
    return bench::run_script(*paused_window, script, timeout);
  };
  const Evaluate transport = [&](const std::string& script, std::chrono::milliseconds timeout) {
    return shell.eval("main", script, timeout);
  };

  const std::string round_trips = bench::round_trip_script(kSmallGet, calls);
  const double transport_trip = transport(round_trips, 2min).get<double>();
  const double direct_trip = direct(round_trips, 2min).get<double>();
  std::printf("%d GETs of 64 bytes, median round trip\n", calls);
  std::printf("  direct to the backend:           %.3f ms\n", direct_trip);
  std::printf("  through the shell's transport:   %.3f ms\n", transport_trip);
  std::printf("round-trip ratio (transport / direct): %.2f (aim: at most 1.25)\n", transport_trip / direct_trip);
  std::fflush(stdout);

  std::vector<double> down_ratios, up_ratios, paused_ratios, through_down, through_up, plain_down, plain_up, paused_up;
  for (int round = 0; round <= kBodyRounds; ++round) {
    const std::string bodies = std::string(kBodies) + "(" + std::to_string(kBodyBytes) + ", " + std::to_string(round) + ")";
    // The road that goes first changes from round to round.
    json through, plain, held;
    const std::pair<const Evaluate*, json*> roads[] = {{&transport, &through}, {&direct, &plain}, {&paused, &held}};
    for (std::size_t i = 0; i < std::size(roads); ++i) {
      const auto& [road_of, result] = roads[(i + static_cast<std::size_t>(round)) % std::size(roads)];
      *result = (*road_of)(bodies, 5min);
    }
    if (round == 0) continue;
    through_down.push_back(through["down"].get<double>());
    through_up.push_back(through["up"].get<double>());
    plain_down.push_back(plain["down"].get<double>());
    plain_up.push_back(plain["up"].get<double>());
    paused_up.push_back(held["up"].get<double>());
    down_ratios.push_back(through_down.back() / plain_down.back());
    up_ratios.push_back(through_up.back() / plain_up.back());
    paused_ratios.push_back(paused_up.back() / plain_up.back());
  }
  std::printf("%lld MB body, %d rounds after a warm-up, each road in turn; medians\n", kBodyBytes / 1'000'000, kBodyRounds);
  std::printf("  download direct %7.1f MB/s, transport %7.1f MB/s, ratio (transport time / direct time): %.2f (aim: at most 1.0)\n",
              megabytes_per_second(bench::median(plain_down)), megabytes_per_second(bench::median(through_down)),
              bench::median(down_ratios));
  std::printf("  upload   direct %7.1f MB/s, transport %7.1f MB/s, ratio (transport time / direct time): %.2f (aim: at most 1.25)\n",
              megabytes_per_second(bench::median(plain_up)), megabytes_per_second(bench::median(through_up)),
              bench::median(up_ratios));
  std::printf("  upload paused by the browser and sent on by it, no transport: %7.1f MB/s, ratio (paused time / direct time): %.2f\n",
              megabytes_per_second(bench::median(paused_up)), bench::median(paused_ratios));
  std::printf("  ratio per round: download");
  for (const double r : down_ratios) std::printf(" %.2f", r);
  std::printf("; upload");
  for (const double r : up_ratios) std::printf(" %.2f", r);
  std::printf("; upload paused");
  for (const double r : paused_ratios) std::printf(" %.2f", r);
  std::printf("\n");
  std::fflush(stdout);
  const auto ratio_text = [](double ratio) {
    char text[16];
    std::snprintf(text, sizeof text, "%.2f", ratio);
    return std::string(text);
  };
  const double down = bench::median(down_ratios), up = bench::median(up_ratios);
  bench::print_aim("20 MB download, transport time / direct time", ratio_text(down), "at most 1.0", down <= 1.0);
  bench::print_aim("20 MB upload, transport time / direct time", ratio_text(up), "at most 1.25", up <= 1.25);
  if (bodies_only) return 0;

  std::printf("peak memory of the shell per body size (VmHWM after the transfer; growth over VmRSS before it / body size)\n");
  for (const long long bytes : kMemorySizes) {
    for (const char* way : {"down", "up"}) {
      const long long before_kb = bench::status_kb(shell_pid, "VmRSS");
      if (!bench::reset_peak(shell_pid)) {
        std::fprintf(stderr, "Der Speicherhöchststand der Shell ist nicht rücksetzbar\n");
        return 1;
      }
      const json arrived = transport(std::string(kOneTransfer) + "('" + way + "', " + std::to_string(bytes) + ")", 5min);
      if (arrived != bytes) {
        std::fprintf(stderr, "%s %lld Bytes: %s angekommen\n", way, bytes, arrived.dump().c_str());
        return 1;
      }
      const long long peak_kb = bench::status_kb(shell_pid, "VmHWM");
      std::printf("  %-8s %10lld bytes: peak %7.1f MB, before %6.1f MB, growth %.2f x body\n",
                  std::string(way) == "down" ? "download" : "upload", bytes, peak_kb / 1024.0, before_kb / 1024.0,
                  static_cast<double>(peak_kb - before_kb) * 1024.0 / static_cast<double>(bytes));
      std::fflush(stdout);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 500;
  const bool bodies_only = argc > 2 && std::string_view(argv[2]) == "--bodies-only";
  if (calls < 1 || (argc > 2 && !bodies_only) || argc > 3) {
    std::fprintf(stderr, "Aufruf: belvanto_bench_transport [Anzahl der Anfragen] [--bodies-only]\n");
    return 2;
  }
  return bench::beside_shell([&](webview::Application& application, test::ShellEnvironment& shell, const bench::IsolatedRoad& road,
                                 unsigned long shell_pid) { return measure(application, shell, road, calls, bodies_only, shell_pid); });
}
