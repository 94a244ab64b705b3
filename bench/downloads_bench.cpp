// The shell's peak memory while its tenant page downloads six bodies of 200 MB at once through
// the request transport. The built shell starts on the isolated road (tenant M1, the stand-in
// backend with its switch bench-open, a headless browser); the shell's high-water mark of
// resident memory (VmHWM) is reset (clear_refs) before the downloads and read after them.
// Prints the peak, the resident memory before, and the peak and its growth in parts of the
// bytes of all bodies together: the transport's budget keeps the bodies held at once to
// 512 MiB, whatever the page asks for.
//
//   BELVANTO_BROWSER_ARGS=--headless=new build/linux/bin/belvanto_bench_downloads [count] [bytes]
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>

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
  auto started = bench::start_on_tenant_page(shell, road);
  if (!started) return 1;
  test::Child& child = *started;
  int code = 0;
  try {
    const long long before_kb = bench::status_kb(child.pid(), "VmRSS");
    if (!bench::reset_peak(child.pid())) throw std::runtime_error("Der Speicherhöchststand der Shell ist nicht rücksetzbar");
    const json whole = shell.eval("main", std::string(kDownloads) + "(" + std::to_string(bytes) + ", " + std::to_string(count) + ")",
                                  10min);
    const long long peak_kb = bench::status_kb(child.pid(), "VmHWM");
    if (whole != count) throw std::runtime_error(whole.dump() + " von " + std::to_string(count) + " Downloads vollständig");
    const double total = static_cast<double>(bytes) * count;
    std::printf("%d downloads of %lld bytes at once (%.0f MB together)\n", count, bytes, total / 1e6);
    std::printf("  shell peak (VmHWM): %.1f MB, before: %.1f MB\n", peak_kb * 1024 / 1e6, before_kb * 1024 / 1e6);
    std::printf("  peak / body bytes together: %.2f; growth / body bytes together: %.2f\n", peak_kb * 1024.0 / total,
                (peak_kb - before_kb) * 1024.0 / total);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Messung fehlgeschlagen: %s\n", error.what());
    code = 1;
  }
  if (!bench::end_shell(child, shell.temp())) std::fprintf(stderr, "Prozesse der Shell laufen noch\n");
  return code;
}
