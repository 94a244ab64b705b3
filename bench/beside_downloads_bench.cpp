// A small answer beside twelve 250 MB downloads that the page reads at full speed, through the
// shell's transport and on the direct road (a window of the benchmark's own browser on the
// stand-in backend's own page), side by side, in rounds that change which road goes first.
// Two ways of reading: whole (each body taken as one ArrayBuffer, 3 GB in the page) and
// dropped (each body read piece by piece and let go).
//
// Per road: the first small answer's time once the downloads are under way, the slowest of the
// next two, and the page's longest pause of its own script loop meanwhile (a page that takes
// its bodies in blocks itself, whatever road they come by). Prints the medians and the ratio
// transport / direct of the first answer (aim: at most 1.0, the shell's road no slower than
// the browser's own).
//
//   BELVANTO_BROWSER_ARGS=--headless=new build/linux/bin/belvanto_bench_beside_downloads [rounds]
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "shell_bench.h"
#include "webview/application.h"

namespace {

using namespace belvanto;
using namespace std::chrono_literals;
using nlohmann::json;

// Starts the twelve downloads and the watch of the page's script loop; `read` is one of kReads.
constexpr const char* kStart = R"JS(
((read) => {
  window.pause = 0;
  let last = performance.now();
  clearInterval(window.loopWatch);
  window.loopWatch = setInterval(() => {
    const now = performance.now();
    window.pause = Math.max(window.pause, now - last);
    last = now;
  }, 5);
  const reads = {
    whole: (r) => r.arrayBuffer().then(b => b.byteLength),
    dropped: async (r) => {
      const reader = r.body.getReader();
      let bytes = 0;
      for (;;) {
        const {done, value} = await reader.read();
        if (done) return bytes;
        bytes += value.byteLength;
      }
    },
  };
  window.downloads = Array.from({length: 12}, (_, n) =>
      fetch('/bench/body?bytes=250000000&n=' + n + '&frisch=' + Math.random()).then(reads[read], () => -1));
  return 'started';
})
)JS";

constexpr const char* kSmall =
    "(async () => { const start = performance.now(); const a = await fetch('/bench/body?bytes=64&frisch=' + Math.random());"
    " if (a.status !== 200 || (await a.text()).length !== 64) throw new Error('falsche Antwort');"
    " return performance.now() - start; })()";

constexpr const char* kDone = "Promise.all(window.downloads).then(got => got.every(n => n === 250000000))";

constexpr const char* kReads[] = {"whole", "dropped"};
const bool kDbgDropped = getenv("DBG_DROPPED") != nullptr;

using Evaluate = std::function<json(const std::string& script, std::chrono::milliseconds timeout)>;

struct Measured {
  double first = 0, later = 0, pause = 0, all = 0;
};

Measured measure_road(const Evaluate& eval, const char* read) {
  const auto start = std::chrono::steady_clock::now();
  if (eval(std::string(kStart) + "('" + read + "')", 1min) != "started") throw std::runtime_error("nicht gestartet");
  // The downloads under way before the small answers are asked for.
  std::this_thread::sleep_for(2s);
  Measured m;
  { FILE* f = fopen("/tmp/dbg_flow.log", "a"); fprintf(f, "%lld SMALL\n", (long long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count()); fclose(f); }
  m.first = eval(kSmall, 10min).get<double>();
  { FILE* f = fopen("/tmp/dbg_flow.log", "a"); fprintf(f, "%lld SMALLDONE %.0f\n", (long long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count(), m.first); fclose(f); }
  for (int n = 0; n < 2; ++n) m.later = std::max(m.later, eval(kSmall, 10min).get<double>());
  if (eval(kDone, 10min) != true) throw std::runtime_error("Downloads nicht vollständig");
  m.all = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  m.pause = eval("clearInterval(window.loopWatch), window.pause", 1min).get<double>();
  return m;
}

int measure(webview::Application& application, test::ShellEnvironment& shell, const bench::IsolatedRoad& road, int rounds) {
  const auto direct_window = bench::open_backend_page(application, road, "direkt");
  if (!direct_window) return 1;
  const Evaluate direct = [&](const std::string& script, std::chrono::milliseconds timeout) {
    return bench::run_script(*direct_window, script, timeout);
  };
  const Evaluate transport = [&](const std::string& script, std::chrono::milliseconds timeout) {
    return shell.eval("main", script, timeout);
  };
  for (const char* read : kReads) {
    if (kDbgDropped && std::string(read) == "whole") continue;
    std::vector<double> first[2], later[2], pause[2], all[2];
    for (int round = 0; round < rounds; ++round) {
      for (int i = 0; i < 2; ++i) {
        const int which = (i + round) % 2;  // 0: transport, 1: direct
        { FILE* f = fopen("/tmp/dbg_flow.log", "a"); fprintf(f, "ROAD %d\n", which); fclose(f); }
        const Measured m = measure_road(which == 0 ? transport : direct, read);
        first[which].push_back(m.first);
        later[which].push_back(m.later);
        pause[which].push_back(m.pause);
        all[which].push_back(m.all);
      }
    }
    std::printf("twelve 250 MB downloads read %s, medians of %d rounds (ms)\n", read, rounds);
    std::printf("  %-10s %14s %20s %22s %18s\n", "", "first answer", "slowest of next two", "longest page pause",
                "all downloads");
    const char* names[] = {"transport", "direct"};
    for (int which = 0; which < 2; ++which) {
      std::printf("  %-10s %14.0f %20.0f %22.0f %18.0f\n", names[which], bench::median(first[which]),
                  bench::median(later[which]), bench::median(pause[which]), bench::median(all[which]));
    }
    const double ratio = bench::median(first[0]) / bench::median(first[1]);
    char measured[32];
    std::snprintf(measured, sizeof measured, "%.2f", ratio);
    bench::print_aim(std::string("first small answer beside twelve downloads read ") + read + ", transport / direct", measured,
                     "at most 1.0", ratio <= 1.0);
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  if (rounds < 1 || argc > 2) {
    std::fprintf(stderr, "Aufruf: belvanto_bench_beside_downloads [Runden]\n");
    return 2;
  }
  return bench::beside_shell([&](webview::Application& application, test::ShellEnvironment& shell, const bench::IsolatedRoad& road,
                                 unsigned long) { return measure(application, shell, road, rounds); });
}
