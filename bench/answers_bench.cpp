// Small answers beside large flows, and what an abort costs the backend. The built shell starts on
// the isolated road (tenant M1, the stand-in backend with its switch bench-open, a headless
// browser). Beside each large flow of its tenant page (none; one 250 MB answer read at full
// speed; one 250 MB answer whose status the page has and whose body it does not read; twelve
// downloads of 200 MB; six uploads of 200 MB) the page asks for a small answer of every shape
// three times: known length, chunked, 204, a redirect, a document in a frame, a popup's page. The
// slowest of the three is printed per cell (aim: at most 1 s).
// Then the page aborts a 200 MB answer after its first bytes, five times: the time from the abort
// until the backend's send fails because the shell closed its connection (aim: at most 1 s).
//
//   BELVANTO_BROWSER_ARGS=--headless=new build/linux/bin/belvanto_bench_answers
#include <algorithm>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "body_flow.h"
#include "shell_bench.h"

namespace {

using namespace belvanto;
using namespace std::chrono_literals;
using nlohmann::json;

// Each small shape resolves to the milliseconds from its request to its whole answer, checked.
constexpr const char* kSmallShapes = R"JS(
window.smallShapes = (() => {
  const timed = async (what, ask) => {
    const start = performance.now();
    const ok = await ask();
    if (!ok) throw new Error(what + ': falsche Antwort');
    return performance.now() - start;
  };
  const fresh = () => 'frisch=' + Math.random();
  return {
    'known length': () => timed('known length', async () => {
      const r = await fetch('/bench/body?bytes=300&' + fresh());
      return r.status === 200 && (await r.arrayBuffer()).byteLength === 300;
    }),
    'chunked': () => timed('chunked', async () => {
      const r = await fetch('/bench/body?bytes=300&stuecke&' + fresh());
      return r.status === 200 && (await r.arrayBuffer()).byteLength === 300;
    }),
    '204': () => timed('204', async () => {
      const r = await fetch('/leer?' + fresh());
      return r.status === 204 && (await r.arrayBuffer()).byteLength === 0;
    }),
    'redirect': () => timed('redirect', async () => {
      const r = await fetch('/umleitung/relativ?' + fresh());
      await r.arrayBuffer();
      return r.status === 200 && r.redirected && new URL(r.url).pathname === '/ziel';
    }),
    'document': () => timed('document', () => new Promise(done => {
      const f = document.createElement('iframe');
      f.onload = () => {
        if (f.contentWindow.location.href === 'about:blank') return;
        const ok = f.contentDocument.getElementById('ziel')?.textContent === 'angekommen';
        f.remove();
        done(ok);
      };
      f.src = '/ziel?' + fresh();
      document.body.append(f);
    })),
  };
})();
'ready'
)JS";

constexpr const char* kShapes[] = {"known length", "chunked", "204", "redirect", "document"};

struct Flow {
  const char* name;
  const char* start;  // in kLargeFlows
};

constexpr Flow kFlows[] = {
    {"nothing", "largeFlows.nothing()"},
    {"one 250 MB answer read at full speed", "largeFlows.oneRead()"},
    {"one 250 MB answer unread", "largeFlows.oneUnread()"},
    {"twelve 200 MB downloads", "largeFlows.twelveDownloads()"},
    {"six 200 MB uploads", "largeFlows.sixUploads()"},
};

constexpr int kTries = 3;
constexpr double kSmallAim = 1000;  // ms

// Opens a popup from the tenant page and gives the milliseconds until its page has loaded.
double popup_ms(test::ShellEnvironment& shell, int& popups) {
  const json opened = shell.eval("main", "window.openedAt = Date.now(); window.open('/popup-inhalt?' + Math.random()); window.openedAt");
  const std::string label = "local-popup-" + std::to_string(++popups);
  if (!shell.eval_until(label, "document.getElementById('popup-inhalt') !== null && document.readyState === 'complete'", 2min)) {
    throw std::runtime_error("Popup nicht geladen");
  }
  const json loaded = shell.inspect(label, "performance.timing.domContentLoadedEventEnd");
  static_cast<void>(shell.close_page(label));
  return loaded.get<double>() - opened.get<double>();
}

std::string ms_text(double ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f ms", ms);
  return text;
}

void measure_cells(test::ShellEnvironment& shell) {
  int popups = 0;
  std::printf("the slowest of %d small answers of each shape beside each large flow (ms)\n", kTries);
  std::printf("  %-38s", "");
  for (const char* shape : kShapes) std::printf(" %12s", shape);
  std::printf(" %12s\n", "popup");
  std::fflush(stdout);
  for (const Flow& flow : kFlows) {
    if (shell.eval("main", test::kLargeFlows) != "ready" || shell.eval("main", kSmallShapes) != "ready") {
      throw std::runtime_error("Seitenskripte nicht geladen");
    }
    if (shell.eval("main", flow.start, 1min) != "started") throw std::runtime_error(std::string(flow.name) + ": nicht gestartet");
    const std::string name = flow.name;
    if (name.find("unread") != std::string::npos &&
        !shell.eval_until("main", "window.unreadStatus === 200", 2min)) {
      throw std::runtime_error("keine Antwort für den ungelesenen Body");
    }
    // Downloads and uploads under way before the small answers are asked for.
    if (name.find("twelve") != std::string::npos || name.find("read at") != std::string::npos ||
        name.find("uploads") != std::string::npos) {
      std::this_thread::sleep_for(2s);
    }
    std::printf("  %-38s", flow.name);
    double slowest_of_row = 0;
    for (const char* shape : kShapes) {
      double slowest = 0;
      for (int n = 0; n < kTries; ++n) {
        slowest = std::max(slowest, shell.eval("main", std::string("smallShapes['") + shape + "']()", 10min).get<double>());
      }
      slowest_of_row = std::max(slowest_of_row, slowest);
      std::printf(" %12.0f", slowest);
      std::fflush(stdout);
    }
    double slowest_popup = 0;
    for (int n = 0; n < kTries; ++n) slowest_popup = std::max(slowest_popup, popup_ms(shell, popups));
    slowest_of_row = std::max(slowest_of_row, slowest_popup);
    std::printf(" %12.0f\n", slowest_popup);
    std::fflush(stdout);
    if (name.find("unread") != std::string::npos) shell.eval("main", "unread.abort(); 0");
    if (!shell.eval_until("main", "window.flowing.done === true", 15min)) throw std::runtime_error(name + ": nicht beendet");
    bench::print_aim("slowest small answer of any shape beside " + name, ms_text(slowest_of_row), "at most 1 s",
                     slowest_of_row <= kSmallAim);
  }
}

// The page aborts a 200 MB answer once its first bytes came; resolves to the time of the abort.
constexpr const char* kAbortOne = R"JS(
(async () => {
  const c = new AbortController();
  const r = await fetch('/bench/body?bytes=200000000&abbruch=' + Math.random(), {signal: c.signal});
  const reader = r.body.getReader();
  await reader.read();
  c.abort();
  return Date.now();
})()
)JS";

// The number of answers the backend could not send because the connection was closed, and when.
constexpr const char* kCutCount = R"JS(
fetch('/bench/abgebrochen?' + Math.random()).then(r => r.json()).then(j => [j.abgebrochen, Date.now()])
)JS";

void measure_abort(test::ShellEnvironment& shell) {
  constexpr int kAborts = 5;
  std::vector<double> times;
  for (int n = 0; n < kAborts; ++n) {
    const long long before = shell.eval("main", kCutCount)[0].get<long long>();
    const double aborted_at = shell.eval("main", kAbortOne, 2min).get<double>();
    double closed_ms = -1;
    for (const auto give_up = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < give_up;) {
      const json cut = shell.eval("main", kCutCount);
      if (cut[0].get<long long>() > before) {
        closed_ms = cut[1].get<double>() - aborted_at;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    times.push_back(closed_ms < 0 ? 30000 : closed_ms);
    if (closed_ms < 0) std::printf("  abort %d: the backend sent on for more than 30 s\n", n + 1);
  }
  std::printf("an aborted 200 MB answer: the backend's connection closed after the abort, %d times (ms):", kAborts);
  for (const double t : times) std::printf(" %.0f", t);
  std::printf("\n");
  const double slowest = *std::max_element(times.begin(), times.end());
  bench::print_aim("an aborted 200 MB answer: the backend's connection closed after the abort (slowest of 5)", ms_text(slowest),
                   "at most 1 s", slowest <= 1000);
}

}  // namespace

int main() {
  test::ShellEnvironment shell;
  const bench::IsolatedRoad road(shell);
  auto started = bench::start_on_tenant_page(shell, road);
  if (!started) return 1;
  test::Child& child = *started;
  int code = 0;
  try {
    measure_cells(shell);
    measure_abort(shell);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Messung fehlgeschlagen: %s\n", error.what());
    code = 1;
  }
  if (!bench::end_shell(child, shell.temp())) std::fprintf(stderr, "Prozesse der Shell laufen noch\n");
  return code;
}
