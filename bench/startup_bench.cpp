// Start-up time of the shell on the isolated road, less the browser's own cold start and the
// splash's minimum time, measured side by side in one run.
//
// Shell: from the instant before the process is started to the end of the first load of the
// tenant's page (the backend's /logout, redirected to /, under https://m1.belvanto-shell.invalid).
// That instant is taken from the shell itself: on that load event ("load" of the main frame,
// which the user sees as the finished page) the isolated run asks the backend for its backup
// (an immediate answer of the stand-in backend) and writes instance-result.json; the file's
// modification time is the mark. Polling the page through the test script channel would add the
// channel's 25 ms poll, so the channel is left off. The shell's start-up timing log
// (Logs/startup-timing.log in the tenant home) gives the steps in between.
//
// Browser alone: this benchmark starts the same browser program with the same arguments through
// the same web-view layer, with a fresh web data folder as the shell has, and opens one window
// whose page (a blank page) is served from the layer's asset table as the shell's first page
// is; measured from before the layer starts the browser to that page's load event.
//
// Overhead = shell - browser alone - 1200 ms (the least time the splash is held), per run; the
// two starts take turns going first, and a first round warms up and is not counted. Prints the
// medians of N runs (default 5); aim for the overhead: at most 300 ms. The browser's own start
// varies by hundreds of ms from one start to the next on a busy machine, so the same overhead is
// also given with each side's window build (the browser started and its page attached: the
// layer's step in the benchmark, the marks "shell:fenster-config-fertig" to
// "shell:hauptfenster-gebaut" in the shell) taken out of both.
//
//   BELVANTO_BROWSER_ARGS=--headless=new build/linux/bin/belvanto_bench_startup [runs]
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>

#include "shell_bench.h"
#include "webview/application.h"

namespace {

namespace fs = std::filesystem;
using namespace belvanto;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

constexpr double kSplashMinimumMs = 1200;

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

struct BareRun {
  double first_page_ms = 0;
  double window_ms = 0;  // the layer's build of the window: the browser started and attached
};

// From before the layer starts the browser to the load of its first page; nothing when the page
// did not load.
std::optional<BareRun> bare_browser_start(const fs::path& data_folder) {
  webview::AssetTable assets;
  assets.assets.push_back({"/index.html", "text/html; charset=utf-8", "<!DOCTYPE html><title>leer</title>\n"});
  auto app = webview::make_application({std::move(assets), data_folder, {}});
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> loaded;
  std::chrono::steady_clock::time_point built;
  app->set_setup([&](webview::Application& application) -> Status {
    webview::WindowTemplate tpl;
    tpl.label = "leer";
    tpl.url = "index.html";
    webview::WindowHooks hooks;
    hooks.on_page_load = [&loaded, &application](webview::Window&, const webview::PageLoadEvent& event) {
      if (event.kind != webview::PageLoadKind::finished || event.url.find("/index.html") == std::string::npos || loaded) return;
      loaded = std::chrono::steady_clock::now();
      application.request_exit(0);
    };
    const auto building = std::chrono::steady_clock::now();
    auto window = application.build_window(tpl, std::move(hooks));
    if (!window) return fail(window.error());
    built = start + (std::chrono::steady_clock::now() - building);
    return ok();
  });
  const int code = app->run({});
  if (code != 0 || !loaded) return std::nullopt;
  return BareRun{std::chrono::duration<double, std::milli>(*loaded - start).count(),
                 std::chrono::duration<double, std::milli>(built - start).count()};
}

struct ShellRun {
  double first_page_ms = 0;
  std::map<std::string, double> marks;  // label -> ms after the start
};

// The shell's marks in ms after the start instant (wall clock of each line).
std::map<std::string, double> read_marks(const fs::path& log, Clock::time_point started) {
  std::map<std::string, double> marks;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    // "<unix ms> BD +<elapsed>ms <label>"
    const auto first = line.find(' ');
    const auto label = line.find("ms ", first);
    if (first == std::string::npos || label == std::string::npos) continue;
    const long long unix_ms = std::atoll(line.substr(0, first).c_str());
    const Clock::time_point at{std::chrono::milliseconds(unix_ms)};
    marks.emplace(line.substr(label + 3), ms_between(started, at));
  }
  return marks;
}

std::optional<ShellRun> shell_start(test::ShellEnvironment& shell, const bench::IsolatedRoad& road) {
  const Clock::time_point started = Clock::now();
  test::Child child = shell.start();
  const bool loaded = test::wait_until([&] { return fs::exists(road.result_file()); }, 60s);
  struct stat info {};
  std::optional<ShellRun> run;
  if (loaded && ::stat(road.result_file().c_str(), &info) == 0) {
    const auto written = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
    run = ShellRun{ms_between(started, written), read_marks(road.home / "Logs" / "startup-timing.log", started)};
  } else {
    std::fprintf(stderr, "Die Shell hat die Seite des Mandanten nicht geladen.\n%s", child.errors().c_str());
  }
  if (!bench::end_shell(child, shell.temp())) std::fprintf(stderr, "Prozesse der Shell laufen noch\n");
  return run;
}

double mark(const ShellRun& run, const char* label) {
  const auto it = run.marks.find(label);
  return it == run.marks.end() ? -1 : it->second;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  if (runs < 1) {
    std::fprintf(stderr, "Aufruf: belvanto_bench_startup [Anzahl der Laeufe]\n");
    return 2;
  }
  std::vector<double> bare_ms, shell_ms, overhead_ms, after_navigate_ms, without_window_ms;
  for (int round = 0; round <= runs; ++round) {
    // Each round in fresh folders: a new data root, tenant home and web data folders.
    test::ShellEnvironment shell;
    const bench::IsolatedRoad road(shell);
    shell.set("BELVANTO_TEST_SCRIPT_DIR", nullptr);
    shell.set("BELVANTO_TEST_EVENT_LOG", nullptr);
    // Which of the two starts first alternates from round to round.
    std::optional<ShellRun> run;
    if (round % 2 == 1) run = shell_start(shell, road);
    const auto bare = bare_browser_start(shell.temp() / "bare-web");
    if (!bare) {
      std::fprintf(stderr, "Der Browser allein hat seine Seite nicht geladen.\n");
      return 1;
    }
    if (round % 2 == 0) run = shell_start(shell, road);
    if (!run) return 1;
    const double overhead = run->first_page_ms - bare->first_page_ms - kSplashMinimumMs;
    const double navigate = mark(*run, "navigate-gesendet");
    const double window = mark(*run, "shell:hauptfenster-gebaut") - mark(*run, "shell:fenster-config-fertig");
    // The same, with each side's own browser start (the build of its window) left out.
    const double without_window = (run->first_page_ms - window) - (bare->first_page_ms - bare->window_ms) - kSplashMinimumMs;
    std::printf("%s %d: browser alone %.0f ms (window %.0f ms); shell %.0f ms (window %.0f ms, navigation sent at %.0f ms, "
                "page loaded %.0f ms later); overhead %.0f ms\n",
                round == 0 ? "warm-up" : "run", round, bare->first_page_ms, bare->window_ms, run->first_page_ms, window,
                navigate, run->first_page_ms - navigate, overhead);
    std::fflush(stdout);
    if (round == 0) continue;
    bare_ms.push_back(bare->first_page_ms);
    shell_ms.push_back(run->first_page_ms);
    overhead_ms.push_back(overhead);
    after_navigate_ms.push_back(run->first_page_ms - navigate);
    without_window_ms.push_back(without_window);
  }
  std::printf("start-up, median of %d runs\n", runs);
  std::printf("  browser alone to its first page:            %.0f ms\n", bench::median(bare_ms));
  std::printf("  shell to the first tenant page:             %.0f ms\n", bench::median(shell_ms));
  std::printf("    of which after the navigation was sent:   %.0f ms\n", bench::median(after_navigate_ms));
  std::printf("  least splash time:                          %.0f ms\n", kSplashMinimumMs);
  std::printf("  overhead with each side's browser start (window build) left out: %.0f ms\n",
              bench::median(without_window_ms));
  std::printf("start-up overhead (shell - browser alone - splash): %.0f ms (aim: at most 300 ms)\n",
              bench::median(overhead_ms));
  return 0;
}
