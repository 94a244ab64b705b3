#pragma once
// What the benchmarks of the built shell share: the isolated road as the main-road tests lay it
// out (M1 in a home of its own on a free port, the stand-in backend beside the shell, a headless
// browser), scripts in a window of the benchmark's own browser, and medians.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell_process.h"
#include "webview/window.h"

namespace belvanto::bench {

inline constexpr const char* kTenantOrigin = "https://m1.belvanto-shell.invalid";

// Sets the four variables of the isolated run on the environment: tenant M1 in a home below the
// environment's folder, served on a loopback port that was free a moment ago.
struct IsolatedRoad {
  explicit IsolatedRoad(test::ShellEnvironment& shell);
  std::filesystem::path result_file() const { return home / "instance-result.json"; }

  std::filesystem::path home;
  std::uint16_t port = 0;
};

// Starts the shell on the stand-in backend in its "bench-open" mode and waits until the tenant
// page has loaded; when it does not, prints why, ends the shell and gives nothing.
std::optional<test::Child> start_on_tenant_page(test::ShellEnvironment& shell, const IsolatedRoad& road);

// Ends the shell hard and waits until neither it nor its backend or browser remains (every one
// of them names the environment's folder); false when something is still there after 15 s.
bool end_shell(test::Child& child, const std::filesystem::path& folder);

// Runs the measurement on a job of an application of this process's own, whose browser keeps its
// data in `folder` (removed afterwards). The application ends with the measurement's code once it
// returns; a measurement that throws ends it with 1, its text printed.
int run_in_own_application(const std::filesystem::path& folder, const std::function<int(webview::Application&)>& measure);

// Starts the shell on the isolated road (as start_on_tenant_page), runs the measurement on an
// application of this process's own beside it (as run_in_own_application; the shell's pid is
// handed on), and ends the shell. The measurement's code; 1 when the shell did not start.
int beside_shell(const std::function<int(webview::Application&, test::ShellEnvironment&, const IsolatedRoad&,
                                         unsigned long shell_pid)>& measure);

// A window of this process's own application on the stand-in backend's own page (the direct
// road, nothing of the shell on it), loaded. `prepare`, when given, runs on the window's web
// view before the page is waited for (a handler of its requests). Nothing, with the reason
// printed, when the window cannot be built or its page does not load.
std::shared_ptr<webview::Window> open_backend_page(
    webview::Application& application, const IsolatedRoad& road, const std::string& label,
    const std::function<void(const std::shared_ptr<webview::WebView>&)>& prepare = {});

// Runs the script in the main frame of a window of this process's own application (a promise
// is awaited) and gives its value; throws with the page's error text.
nlohmann::json run_script(webview::Window& window, const std::string& script,
                          std::chrono::milliseconds timeout = std::chrono::minutes(3));

// The number the script gives (a promise is awaited); -1 when it fails, with its error printed.
double script_number(webview::Window& window, const std::string& script);

// Polls the script until it gives true; false when the time ran out.
bool run_script_until(webview::Window& window, const std::string& script, std::chrono::milliseconds timeout);

double median(std::vector<double> values);

// Prints one line of the aims table ("aim | case | measured | aim | held/missed"); scripts/bench
// gathers these lines of every benchmark into one table at its end.
void print_aim(const std::string& what, const std::string& measured, const std::string& aim, bool held);

// A page script that gives the median round trip in ms of `calls` calls of the async function
// get_function (called with the call's number), after 50 calls that warm up.
std::string round_trip_script(const std::string& get_function, int calls);

// A field of /proc/<pid>/status in kB ("VmHWM", "VmRSS"), or -1.
long long status_kb(unsigned long pid, const std::string& field);

// Lowers the process's high-water mark of resident memory to its present resident memory.
bool reset_peak(unsigned long pid);

// A TCP listener on a port that was free: its accept loop hands each connection to serve on a
// thread of its own. The end stops the loop and joins every thread, so serve must end on its
// own (each connection's peer closes it, or serve keeps the descriptor and returns).
class TcpListener {
 public:
  enum class On { loopback, every_address };
  TcpListener(On on, std::function<void(int client)> serve);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::function<void(int)> serve_;
  std::mutex mutex_;
  std::vector<std::thread> clients_;
  std::thread accepting_;
};

// A port on which nothing listens, a moment ago.
std::uint16_t closed_port();

}  // namespace belvanto::bench
