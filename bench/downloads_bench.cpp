// The shell's peak memory while its tenant page downloads six bodies of 200 MB at once through
// the request transport, while it uploads six such bodies at once, and six chosen files of that
// size; then the time of a small request of the page alone, every 250 ms beside one download
// of 250 MB, beside twelve answers that the backend holds open for 30 s, beside twelve
// downloads of 250 MB (six times the budget), and beside twelve downloads of 200 MB once their
// bytes flow, with the time until a popup opened then shows its first page. The built shell starts on the
// isolated road (tenant M1, the stand-in backend with its switch bench-open, a headless
// browser); the shell's high-water mark of resident memory (VmHWM) is reset (clear_refs) before
// the bodies move and read after them. Prints the peak, the resident memory before, and the peak
// and its growth in parts of the bytes of all bodies together: the transport's budget keeps the
// bodies held at once to 512 MiB, whatever the page asks for. The small request is fetch('/')
// of the tenant page, median and slowest of ten. Prints the shell's threads after its start, at
// rest before the twelve downloads of 200 MB, and the most while their bytes flow.
//
//   BELVANTO_BROWSER_ARGS=--headless=new build/linux/bin/belvanto_bench_downloads [count] [bytes]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "body_flow.h"
#include "shell_bench.h"

namespace {

namespace fs = std::filesystem;
using namespace belvanto;
using namespace std::chrono_literals;
using nlohmann::json;

// `count` downloads of /bench/body at once, each checked byte for byte; resolves to the number
// of bodies that arrived whole.
constexpr const char* kDownloads = R"JS(
(async (bytes, count) => (await Promise.all(Array.from({length: count}, async (_, n) => {
  const answer = await fetch('/bench/body?bytes=' + bytes + '&n=' + n);
  const got = new Uint8Array(await answer.arrayBuffer());
  if (answer.status !== 200 || got.length !== bytes) return false;
  for (let i = 0; i < got.length; ++i) if (got[i] !== 97 + i % 26) return false;
  return true;
}))).filter(Boolean).length)
)JS";

// `count` uploads of the same bytes at once; resolves to the number the backend received whole.
constexpr const char* kUploads = R"JS(
(async (bytes, count) => {
  const data = new Uint8Array(bytes);
  for (let i = 0; i < bytes; ++i) data[i] = i * 7 & 255;
  return (await Promise.all(Array.from({length: count}, async (_, n) =>
    (await (await fetch('/bench/empfang?n=' + n, {method: 'POST', body: data})).json()).bytes === bytes
  ))).filter(Boolean).length;
})
)JS";

// `count` uploads at once of the files the file chooser gives (one input, each file in a form
// of its own, which the shell fills from the chosen file); resolves to the number the backend
// received whole.
constexpr const char* kFileUploads = R"JS(
(async (bytes, count) => {
  const input = document.createElement('input');
  input.type = 'file';
  input.multiple = true;
  document.body.append(input);
  await new Promise(r => { input.addEventListener('change', () => r(), {once: true}); input.click(); });
  if (input.files.length !== count) throw new Error(input.files.length + ' Dateien gewählt');
  return (await Promise.all(Array.from(input.files, async (file, n) => {
    const form = new FormData();
    form.append('datei', file);
    return (await (await fetch('/bench/empfang?n=' + n, {method: 'POST', body: form})).json()).bytes > bytes;
  }))).filter(Boolean).length;
})
)JS";

// Ten small requests one after the other; resolves to their median and slowest time in ms.
constexpr const char* kSmallRequests = R"JS(
(async () => {
  const times = [];
  for (let i = 0; i < 10; ++i) {
    const start = performance.now();
    const answer = await fetch('/?klein=' + i);
    await answer.text();
    if (answer.status !== 200) throw new Error('Antwort ' + answer.status);
    times.push(performance.now() - start);
  }
  times.sort((a, b) => a - b);
  return {median: (times[4] + times[5]) / 2, slowest: times[9]};
})()
)JS";

// One download of `bytes` that the page reads as it comes, while it sends a small request every
// 250 ms; resolves to the bytes that arrived and the slowest small request in ms.
constexpr const char* kSmallBesideOneDownload = R"JS(
(async (bytes) => {
  let done = false;
  let slowest = 0;
  const small = (async () => {
    while (!done) {
      const start = performance.now();
      await (await fetch('/?neben=' + Math.random())).text();
      slowest = Math.max(slowest, performance.now() - start);
      await new Promise(next => setTimeout(next, 250));
    }
  })();
  const answer = await fetch('/bench/body?bytes=' + bytes);
  const reader = answer.body.getReader();
  let arrived = 0;
  for (;;) {
    const piece = await reader.read();
    if (piece.done) break;
    arrived += piece.value.length;
  }
  done = true;
  await small;
  return {arrived, slowest};
})
)JS";

constexpr int kSlowRequests = 12;

// Starts `kSlowRequests` fetches of path (each with "&n=<number>") that the page does not wait for.
std::string start_slow(const std::string& path) {
  return "window.slow = Array.from({length: " + std::to_string(kSlowRequests) + "}, (_, n) => fetch('" + path +
         "&n=' + n).then(a => a.arrayBuffer()).then(b => b.byteLength, () => -1)); 0";
}

// One peak measurement: the script's answer must be count.
void print_peak(test::ShellEnvironment& shell, unsigned long pid, const char* way, const std::string& script, int count,
                long long bytes) {
  const long long before_kb = bench::status_kb(pid, "VmRSS");
  if (!bench::reset_peak(pid)) throw std::runtime_error("Der Speicherhöchststand der Shell ist nicht rücksetzbar");
  const json whole = shell.eval("main", script + "(" + std::to_string(bytes) + ", " + std::to_string(count) + ")", 10min);
  const long long peak_kb = bench::status_kb(pid, "VmHWM");
  if (whole != count) throw std::runtime_error(whole.dump() + " von " + std::to_string(count) + " vollständig (" + way + ")");
  const double total = static_cast<double>(bytes) * count;
  std::printf("%d %s of %lld bytes at once (%.0f MB together)\n", count, way, bytes, total / 1e6);
  std::printf("  shell peak (VmHWM): %.1f MB, before: %.1f MB\n", peak_kb * 1024 / 1e6, before_kb * 1024 / 1e6);
  std::printf("  peak / body bytes together: %.2f; growth / body bytes together: %.2f\n", peak_kb * 1024.0 / total,
              (peak_kb - before_kb) * 1024.0 / total);
  std::fflush(stdout);
  char measured[32];
  std::snprintf(measured, sizeof measured, "%.0f MB", peak_kb * 1024 / 1e6);
  bench::print_aim(std::to_string(count) + " " + way + " of " + std::to_string(bytes / 1'000'000) + " MB at once: the shell's peak",
                   measured, "at most 450 MB", peak_kb * 1024 <= 450'000'000);
}

// The shell's threads now (a count, read from the same status file as the sizes).
long long threads_of(unsigned long pid) { return bench::status_kb(pid, "Threads"); }

// The most threads the shell had in `samples` looks, 100 ms apart.
long long most_threads_of(unsigned long pid, int samples) {
  long long most = 0;
  for (int n = 0; n < samples; ++n) {
    most = std::max(most, threads_of(pid));
    std::this_thread::sleep_for(100ms);
  }
  return most;
}

void print_small(test::ShellEnvironment& shell, const char* beside) {
  const json times = shell.eval("main", kSmallRequests, 5min);
  std::printf("  %-40s median %8.1f ms, slowest %8.1f ms\n", beside, times["median"].get<double>(),
              times["slowest"].get<double>());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 6;
  const long long bytes = argc > 2 ? std::atoll(argv[2]) : 200'000'000;
  if (count < 1 || bytes < 1) {
    std::fprintf(stderr, "Aufruf: belvanto_bench_downloads [Anzahl] [Bytes je Download]\n");
    return 2;
  }
  test::ShellEnvironment shell;
  const bench::IsolatedRoad road(shell);
  // The files the user chooses for the file uploads.
  std::string chosen;
  {
    std::string piece(1 << 20, '\0');
    for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>(i * 7 & 255);
    for (int n = 0; n < count; ++n) {
      const auto file = shell.temp() / ("Beleg " + std::to_string(n + 1) + ".bin");
      std::ofstream out(file, std::ios::binary);
      for (long long at = 0; at < bytes; at += static_cast<long long>(piece.size())) {
        out.write(piece.data(), static_cast<std::streamsize>(std::min<long long>(piece.size(), bytes - at)));
      }
      if (!out) {
        std::fprintf(stderr, "Datei %s nicht geschrieben\n", file.string().c_str());
        return 1;
      }
      chosen += file.string() + "\n";
    }
  }
  shell.set("BELVANTO_TEST_OPEN_FILES", chosen.c_str());
  auto started = bench::start_on_tenant_page(shell, road);
  if (!started) return 1;
  test::Child& child = *started;
  int code = 0;
  const long long threads_after_start = threads_of(child.pid());
  try {
    print_peak(shell, child.pid(), "downloads", kDownloads, count, bytes);
    print_peak(shell, child.pid(), "uploads", kUploads, count, bytes);
    print_peak(shell, child.pid(), "file uploads", kFileUploads, count, bytes);
    std::printf("a small request of the page (fetch('/'), ten in a row)\n");
    print_small(shell, "alone:");
    const json beside = shell.eval("main", std::string(kSmallBesideOneDownload) + "(250000000)", 5min);
    std::printf("  %-40s slowest %8.1f ms (%lld bytes arrived)\n", "every 250 ms beside one download of 250 MB:",
                beside["slowest"].get<double>(), beside["arrived"].get<long long>());
    shell.eval("main", start_slow("/langsam?ms=30000"));
    std::this_thread::sleep_for(2s);  // every slow request under way
    print_small(shell, "beside 12 answers held open for 30 s:");
    shell.eval("main", "Promise.all(window.slow)", 2min);
    shell.eval("main", start_slow("/bench/body?bytes=250000000"));
    std::this_thread::sleep_for(2s);
    print_small(shell, "beside 12 downloads of 250 MB:");
    shell.eval("main", "Promise.all(window.slow)", 10min);
    // Twelve downloads of 200 MB that the page reads as they come, at 25 MB/s each: once their
    // bytes flow, the small requests, and a popup opened from the page.
    shell.eval("main", "location.href = '/popup'; 0");
    if (!shell.eval_until("main", "location.pathname === '/popup' && document.readyState === 'complete'", 60s)) {
      throw std::runtime_error("Seite /popup nicht geladen");
    }
    // At rest: the page-request workers beyond those kept for good have ended (10 s idle).
    std::this_thread::sleep_for(12s);
    const long long threads_at_rest = threads_of(child.pid());
    shell.eval("main", std::string(test::kBodiesFlow) + "(12, 200000000, 25000)");
    if (!shell.eval_until("main", "window.flow.first > 0 || window.flow.done > 0", 5min)) {
      throw std::runtime_error("keine Bytes angekommen");
    }
    const long long threads_flowing = most_threads_of(child.pid(), 20);
    const bool still_flowing = shell.eval("main", "window.flow.done") == 0;
    std::printf("the shell's threads: %lld after its start, %lld at rest, at most %lld while 12 downloads of 200 MB flow "
                "(%+lld against rest)%s\n",
                threads_after_start, threads_at_rest, threads_flowing, threads_flowing - threads_at_rest,
                still_flowing ? "" : " (the bodies had ended by then)");
    bench::print_aim("the shell's threads while twelve large downloads flow, beyond those at rest",
                     std::to_string(threads_flowing - threads_at_rest), "at most 4", threads_flowing - threads_at_rest <= 4);
    print_small(shell, "beside 12 downloads of 200 MB flowing:");
    const auto clicked = std::chrono::steady_clock::now();
    shell.eval("main", "document.getElementById('oeffnen').click(); 0");
    if (!shell.eval_until("local-popup-1", "document.getElementById('popup-inhalt') !== null", 2min)) {
      throw std::runtime_error("Popup nicht geladen");
    }
    const auto shown = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - clicked).count();
    const bool flowing = shell.eval("main", "window.flow.done") == 0;
    std::printf("  %-40s %8.1f ms%s\n", "a popup's first page shown, same time:", shown,
                flowing ? "" : " (the bodies had ended by then)");
    std::fflush(stdout);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Messung fehlgeschlagen: %s\n", error.what());
    code = 1;
  }
  if (!bench::end_shell(child, shell.temp())) std::fprintf(stderr, "Prozesse der Shell laufen noch\n");
  return code;
}
