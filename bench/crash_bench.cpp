// How soon the tenant window is back after what runs under it ended, measured side by side in
// one run on the isolated road.
//
// Renderer: the renderers of the tenant page killed (SIGKILL, as an out-of-memory kill does) to
// the window running scripts again on a new document at the tenant's address; beside it, in
// turns on the same shell, a reload the page asks for itself to the same point. Aim: back within
// 2 s; the ratio says what the crash costs over an ordinary reload.
// Browser: the browser of the tenant window killed to the same point; beside it, the shell's own
// start to the tenant's page (process start to the page running scripts), taken for each shell.
// Aim: back within 5 s. A shell lets its browser end twice (a third end within a minute ends
// it), so each run starts a shell of its own and kills its browser once.
//
// Put back: the tenant window's page taken away by the browser (as a close past a page dialog
// does), the backup dialogue's questions both refused, to the window running scripts again at
// the tenant's address. The window opens in the browser it stood in. Aim: back within 1 s.
// Headless, the browser is asked for a page; on a display it opens an application window.
//
// Both are measured from outside, through the test script channel, which looks every 25 ms.
// Prints the medians of N runs (default 5).
//
//   BELVANTO_BROWSER_ARGS=--headless=new build/linux/bin/belvanto_bench_crash [runs]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "shell_bench.h"

namespace {

using namespace belvanto;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point from) {
  return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

// The window runs scripts on a new document at the tenant's address: the mark of the old one
// is gone.
const std::string kBack = std::string("window.vorher === undefined && location.origin === '") + bench::kTenantOrigin +
                          "' && document.readyState === 'complete'";

// From the step to the page being back; a negative value when it did not come back in time.
template <typename Step>
double until_back(test::ShellEnvironment& shell, Step step) {
  shell.inspect("main", "window.vorher = 1; true");
  const auto began = Clock::now();
  if (!step()) return -1;
  if (!shell.inspect_until("main", kBack, std::chrono::seconds(60))) return -1;
  return ms_since(began);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::vector<double> renderer, reload, browser, start, put_back;
  for (int run = 0; run < runs; ++run) {
    test::ShellEnvironment shell;
    bench::IsolatedRoad road(shell);
    // A backup is due, and the user refuses both of its questions: the window stays.
    shell.set("BELVANTO_DOUBLE_BACKUP_STATUS", R"({"pending":true,"pending_reason":"Monatsende erreicht."})");
    shell.set("BELVANTO_TEST_MESSAGE_BOX_ANSWER", "2,2");
    const auto started = Clock::now();
    auto child = bench::start_on_tenant_page(shell, road);
    if (!child) return 1;
    start.push_back(ms_since(started));
    // In turns, which one goes first changing from run to run.
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn + run) % 2 == 0) {
        renderer.push_back(until_back(shell, [&] { return test::kill_browser_processes(shell.temp(), test::Crash::renderer); }));
      } else {
        reload.push_back(until_back(shell, [&] {
          shell.inspect("main", "setTimeout(() => location.reload(), 0); true");
          return true;
        }));
      }
    }
    put_back.push_back(until_back(shell, [&] { return shell.drop_page("main"); }));
    browser.push_back(until_back(shell, [&] { return test::kill_browser_processes(shell.temp(), test::Crash::browser); }));
    if (!bench::end_shell(*child, shell.temp())) std::fprintf(stderr, "Prozesse des Laufs blieben übrig.\n");
    std::printf("Lauf %d: Renderer %.0f ms, Neuladen %.0f ms, zurückgestellt %.0f ms, Browser %.0f ms, Start %.0f ms\n",
                run + 1, renderer.back(), reload.back(), put_back.back(), browser.back(), start.back());
  }
  for (const auto* values : {&renderer, &reload, &put_back, &browser}) {
    for (const double value : *values) {
      if (value < 0) {
        std::fprintf(stderr, "Eine Seite kam nicht zurück.\n");
        return 1;
      }
    }
  }
  const double renderer_ms = bench::median(renderer), reload_ms = bench::median(reload);
  const double browser_ms = bench::median(browser), start_ms = bench::median(start);
  std::printf("Seite zurück nach Ende ihres Renderers: %.0f ms (Ziel: höchstens 2000), Neuladen daneben: %.0f ms,"
              " Verhältnis %.2f\n",
              renderer_ms, reload_ms, renderer_ms / reload_ms);
  std::printf("Fenster zurückgestellt nach Verlust ohne Zustimmung: %.0f ms (Ziel: höchstens 1000)\n", bench::median(put_back));
  std::printf("Fenster zurück nach Ende des Browsers: %.0f ms (Ziel: höchstens 5000), Start der Shell daneben: %.0f ms,"
              " Verhältnis %.2f\n",
              browser_ms, start_ms, browser_ms / start_ms);
  return 0;
}
