// The shell answers every permission question of a tenant page, in a real browser: each is
// denied without asking anyone, what the page reads of its permissions says so, clipboard writing
// stays, and a grant an earlier version stored in the profile (loopback access allowed by a click
// in the browser's own bubble) is gone at the next start.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "permission_questions.h"
#include "recording_listener.h"
#include "tenant_page.h"

namespace belvanto::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The browser has a camera and a microphone (made-up ones), so that the page's question for them
// is a question and not "no device".
class Permissions : public testing::Test {
 protected:
  void SetUp() override {
    const char* given = std::getenv("BELVANTO_BROWSER_ARGS");
    previous_ = given ? std::optional<std::string>(given) : std::nullopt;
    ::setenv("BELVANTO_BROWSER_ARGS", (previous_.value_or("") + " --use-fake-device-for-media-stream").c_str(), 1);
  }
  void TearDown() override {
    if (previous_) {
      ::setenv("BELVANTO_BROWSER_ARGS", previous_->c_str(), 1);
    } else {
      ::unsetenv("BELVANTO_BROWSER_ARGS");
    }
  }

 private:
  std::optional<std::string> previous_;
};

TEST_F(Permissions, EveryQuestionOfAPageIsDeniedWithoutAskingAndNothingReachesLoopback) {
  TenantPage page;
  RecordingListener tcp(INADDR_LOOPBACK);
  UdpCounter udp;
  for (const auto& question : permission_questions(std::to_string(udp.port()), std::to_string(tcp.port()))) {
    SCOPED_TRACE(question.name);
    const json answer = page.harness.eval(*page.window, within_ten_seconds(question.script), 20s);
    expect_shell_answer(question, answer);
  }
  expect_permission_states(page.harness.eval(*page.window, permission_states_script()));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(udp.datagrams(), 0u);
  EXPECT_EQ(tcp.connections(), 0u);
  // Nothing granted was stored for any origin meanwhile.
  const json prefs = json::parse(read_file(page.harness.dir() / "web-default" / "Default" / "Preferences"), nullptr, false);
  for (const char* setting : {"loopback_network", "local_network_access", "local_network", "notifications", "geolocation",
                              "media_stream_camera", "media_stream_mic", "clipboard", "window_placement"}) {
    EXPECT_EQ(prefs["profile"]["content_settings"]["exceptions"].value(setting, json::object()), json::object()) << setting;
  }
}

TEST_F(Permissions, ALoopbackGrantStoredByAnEarlierVersionIsGoneAtTheStart) {
  const std::string origin = tenant_app_origin("M1");
  const json grant = {{origin + ":443,*", {{"last_modified", "13441936550908779"}, {"last_visit", "13441680000000000"}, {"setting", 1}}}};
  TenantPage page({}, [&](const fs::path& web_data) {
    fs::create_directories(web_data / "Default");
    // As the browser stored it after a click on "Allow" in its bubble for local access.
    json prefs;
    for (const char* setting : {"loopback_network", "local_network_access", "local_network", "notifications"}) {
      prefs["profile"]["content_settings"]["exceptions"][setting] = grant;
    }
    std::ofstream(web_data / "Default" / "Preferences") << prefs.dump();
  });
  const json states = page.harness.eval(*page.window, permission_states_script());
  for (const char* name : {"loopback-network", "local-network-access", "local-network", "notifications"}) {
    EXPECT_EQ(states.value(name, json()), "denied") << name;
  }
  // The grant would let a WebTransport send datagrams to a loopback UDP port.
  UdpCounter udp;
  const json sent = page.harness.eval(
      *page.window, within_ten_seconds("new Promise((r) => { const t = new WebTransport('https://127.0.0.1:" +
                                         std::to_string(udp.port()) + "/'); t.ready.then(() => r('ready'), (e) => r(e.name)); })"),
      20s);
  EXPECT_EQ(sent, "WebTransportError");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(udp.datagrams(), 0u);
  // The profile holds the grant no more.
  const json prefs = json::parse(read_file(page.harness.dir() / "web-default" / "Default" / "Preferences"), nullptr, false);
  for (const char* setting : {"loopback_network", "local_network_access", "local_network", "notifications"}) {
    EXPECT_FALSE(prefs["profile"]["content_settings"]["exceptions"][setting].contains(origin + ":443,*")) << setting;
  }
}

}  // namespace
}  // namespace belvanto::test
