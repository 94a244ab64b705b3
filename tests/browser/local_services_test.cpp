// A tenant page, in the tenant window and in its popups, reaches no service of this machine
// through a name or an address that leads here: the machine's own host name (which the hosts
// file maps to the loopback address) and its other own addresses. A listener on a free port
// sees no connection from the page's fetch, image, form and frame. Run with the built shell,
// the stand-in backend and a real headless browser.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "main_road_support.h"

namespace belvanto::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A TCP listener on a free port of the given IPv4 address that counts every connection made
// to it and keeps the first bytes of each.
class CountingListener {
 public:
  explicit CountingListener(in_addr_t address_in_host_order) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(address_in_host_order);
    socklen_t length = sizeof(address);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("listener");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd wanted{fd_, POLLIN, 0};
        if (::poll(&wanted, 1, 50) <= 0) continue;
        const int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) continue;
        {
          std::lock_guard lock(mutex_);
          received_.emplace_back();
        }
        std::string first;
        pollfd readable{client, POLLIN, 0};
        if (::poll(&readable, 1, 500) > 0) {
          char buffer[512];
          const auto got = ::recv(client, buffer, sizeof(buffer), 0);
          if (got > 0) first.assign(buffer, static_cast<std::size_t>(got));
        }
        ::close(client);
        std::lock_guard lock(mutex_);
        received_.back() = std::move(first);
      }
    });
  }
  CountingListener(const CountingListener&) = delete;
  CountingListener& operator=(const CountingListener&) = delete;
  ~CountingListener() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  std::vector<std::string> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> received_;
  std::thread thread_;
};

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
  CountingListener* listener;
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

  CountingListener any_address(INADDR_ANY);
  CountingListener loopback(INADDR_LOOPBACK);
  const std::string name = host_name();
  const auto on = [](const std::string& scheme, const std::string& host, const CountingListener& listener) {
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
      const auto before = target.listener->received().size();
      // A frame or form of the https page to an http address is mixed content and never
      // loads: only the listener tells whether a connection was made all the same.
      static_cast<void>(shell.eval(window, request_of(kind, target.url), 20s));
      const auto received = target.listener->received();
      EXPECT_EQ(received.size(), before) << json(received.back().substr(0, 60)).dump(-1, ' ', true, json::error_handler_t::replace);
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
