// A tenant page, in the tenant window and in its popups, reaches no service of this machine
// through a name or an address that leads here: the machine's own host name (which the hosts
// file maps to the loopback address) and its other own addresses. A listener on a free port
// sees no connection from the page's fetch, image, form and frame. Run with the built shell,
// the stand-in backend and a real headless browser.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>


#include "main_road_support.h"
#include "recording_listener.h"

namespace belvanto::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof(name) - 1) != 0) throw std::runtime_error("gethostname");
  return name;
}

// The machine's IPv4 addresses other than the loopback ones (none on a machine without a
// network).
std::vector<std::string> own_addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if ((ntohl(address->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof(text)) != nullptr) out.push_back(text);
  }
  ::freeifaddrs(list);
  return out;
}

// A request of the page to url, of the given kind; the script resolves once the page has its
// answer (or gave up waiting), whatever the answer was: the listener is the judge.
std::string request_of(const std::string& kind, const std::string& url) {
  const std::string target = json(url).dump();
  std::string body;
  if (kind == "fetch") {
    body = "fetch(" + target + ", {mode: 'no-cors'}).then(() => done('answer'), () => done('network error'));";
  } else if (kind == "image") {
    body = "const i = new Image(); i.onload = () => done('answer'); i.onerror = () => done('error'); i.src = " + target + ";";
  } else if (kind == "form") {
    // Posted into a frame of the page, so that the page itself stays.
    body = "const f = document.createElement('iframe'); f.name = 'ziel' + Date.now(); document.body.append(f); "
           "f.onload = () => done('loaded'); const form = document.createElement('form'); form.method = 'post'; "
           "form.action = " + target + "; form.target = f.name; const field = document.createElement('input'); "
           "field.name = 'feld'; field.value = 'wert'; form.append(field); document.body.append(form); form.submit();";
  } else {
    body = "const f = document.createElement('iframe'); f.onload = () => done('loaded'); f.src = " + target +
           "; document.body.append(f);";
  }
  return "new Promise((done) => { setTimeout(() => done('no answer'), 3000); " + body + " })";
}

struct Target {
  std::string label;
  std::string url;
  RecordingListener* listener;
};

struct WindowCase {
  const char* label;
  const char* window;  // the window whose page sends the requests
};

void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.label; }

class LocalServices : public IsolatedRoad, public testing::WithParamInterface<WindowCase> {};

TEST_P(LocalServices, SeeNoConnectionFromTheTenantPage) {
  Child child = start_to_result();
  ASSERT_TRUE(shell.eval_until("main", "location.origin === " + json(origin()).dump() + " && document.readyState === 'complete'"))
      << child.errors();
  const std::string window = GetParam().window;
  if (window != "main") {
    shell.eval("main", "window.open('/popup-inhalt'); 0");
    ASSERT_TRUE(wait_until([&] { return shell.window(window).has_value(); }, 20s)) << child.errors();
    ASSERT_TRUE(shell.eval_until(window, "location.href === " + json(origin() + "/popup-inhalt").dump() +
                                             " && document.readyState === 'complete'"));
  }

  RecordingListener any_address(INADDR_ANY);
  RecordingListener loopback(INADDR_LOOPBACK);
  const std::string name = host_name();
  const auto on = [](const std::string& scheme, const std::string& host, const RecordingListener& listener) {
    return scheme + "://" + host + ":" + std::to_string(listener.port()) + "/";
  };
  std::vector<Target> targets = {
      {"host name, listener on every address", on("https", name, any_address), &any_address},
      {"host name, listener on the loopback address", on("https", name, loopback), &loopback},
      {"host name over http", on("http", name, any_address), &any_address},
      {"host name with a trailing dot", on("https", name + ".", loopback), &loopback},
  };
  for (const auto& address : own_addresses()) {
    targets.push_back({"own address " + address, on("https", address, any_address), &any_address});
    targets.push_back({"own address " + address + " over http", on("http", address, any_address), &any_address});
  }
  for (const auto& target : targets) {
    for (const std::string kind : {"fetch", "image", "form", "frame"}) {
      SCOPED_TRACE(kind + " to " + target.label + ": " + target.url);
      const auto before = target.listener->connections();
      // A frame or form of the https page to an http address is mixed content and never
      // loads: only the listener tells whether a connection was made all the same.
      static_cast<void>(shell.eval(window, request_of(kind, target.url), 20s));
      EXPECT_EQ(target.listener->connections(), before) << [&] {
        // What the connection sent, once read.
        static_cast<void>(wait_until([&] { return target.listener->received().size() == target.listener->connections(); }, 5s));
        const auto received = target.listener->received();
        return received.empty() ? std::string()
                                : json(received.back().substr(0, 60)).dump(-1, ' ', true, json::error_handler_t::replace);
      }();
    }
  }
  // The page's own requests still reach the backend through the transport.
  EXPECT_EQ(shell.eval(window, "fetch('/sitzung').then(r => r.json()).then(v => typeof v.session)"), "boolean");
  EXPECT_TRUE(child.running());
}

INSTANTIATE_TEST_SUITE_P(Windows, LocalServices,
                         testing::Values(WindowCase{"tenant_window", "main"}, WindowCase{"popup", "local-popup-1"}),
                         [](const testing::TestParamInfo<WindowCase>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace belvanto::test
