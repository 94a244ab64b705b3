#pragma once
// Every call of a page that may make the browser ask its user (a permission bubble, a device or
// screen chooser), with what the page gets when the shell answers instead: each a script whose
// promise settles with a short word ("allowed" when the call succeeded), or "no answer" when
// nothing settled it within 10 s (a question left open to a user; a busy machine took more than
// 3 s to refuse the camera).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace belvanto::test {

struct PermissionQuestion {
  std::string name;
  std::string script;
  std::string answer;  // what the page gets; empty where only a refusal is sure
};

// `udp_port` names a UDP port of 127.0.0.1 for the WebTransport question, `tcp_port` a TCP port
// there for the fetch.
inline std::vector<PermissionQuestion> permission_questions(const std::string& udp_port, const std::string& tcp_port) {
  const auto named = [](const std::string& call) { return call + ".then(() => 'allowed', (e) => e.name)"; };
  return {
      {"notifications", "Notification.requestPermission()", "denied"},
      {"geolocation", "new Promise((r) => navigator.geolocation.getCurrentPosition(() => r('allowed'), (e) => r('error ' + e.code)))",
       "error 1"},
      {"camera", named("navigator.mediaDevices.getUserMedia({video: true})"), "NotAllowedError"},
      {"microphone", named("navigator.mediaDevices.getUserMedia({audio: true})"), "NotAllowedError"},
      {"screen capture", named("navigator.mediaDevices.getDisplayMedia({video: true})"), "NotAllowedError"},
      {"MIDI", named("navigator.requestMIDIAccess()"), "NotAllowedError"},
      {"MIDI with system-exclusive messages", named("navigator.requestMIDIAccess({sysex: true})"), "NotAllowedError"},
      {"clipboard reading", named("navigator.clipboard.readText()"), "NotAllowedError"},
      {"window management", named("window.getScreenDetails()"), "NotAllowedError"},
      {"local fonts", "window.queryLocalFonts().then((f) => 'fonts ' + f.length, (e) => e.name)", "fonts 0"},
      {"idle detection", "IdleDetector.requestPermission()", "denied"},
      {"persistent storage", "navigator.storage.persist().then(String)", "false"},
      {"screen wake lock", named("navigator.wakeLock.request('screen')"), "NotAllowedError"},
      // A document of the page's own site has its storage: no question is asked, and none shows.
      {"storage access", named("document.requestStorageAccess()"), "allowed"},
      {"link handler", "(navigator.registerProtocolHandler('web+belvanto', '/?%s'), Promise.resolve('registered'))", ""},
      {"USB device", named("navigator.usb.requestDevice({filters: []})"), "NotFoundError"},
      {"serial port", named("navigator.serial.requestPort()"), "NotFoundError"},
      {"HID device", "navigator.hid.requestDevice({filters: []}).then((d) => 'devices ' + d.length, (e) => e.name)", "devices 0"},
      {"WebTransport to 127.0.0.1",
       "new Promise((r) => { const t = new WebTransport('https://127.0.0.1:" + udp_port +
           "/'); t.ready.then(() => r('ready'), (e) => r(e.name)); })",
       "WebTransportError"},
      {"fetch to 127.0.0.1", "fetch('http://127.0.0.1:" + tcp_port + "/').then(() => 'fetched', (e) => e.name)", "TypeError"},
  };
}

// What the page reads of its permissions: each denied, clipboard writing granted.
inline std::string permission_states_script() {
  return "Promise.all(['geolocation', 'notifications', 'camera', 'microphone', 'midi', 'clipboard-read', 'clipboard-write',"
         " 'window-management', 'local-fonts', 'idle-detection', 'persistent-storage', 'screen-wake-lock',"
         " 'local-network-access', 'loopback-network', 'local-network'].map((n) => navigator.permissions.query({name: n})"
         ".then((s) => [n, s.state], (e) => [n, e.name]))).then(Object.fromEntries)";
}

// Wraps a question's script: its answer, or "no answer" after 10 s.
inline std::string within_ten_seconds(const std::string& script) {
  return "Promise.race([Promise.resolve().then(() => " + script +
         ").catch((e) => 'threw ' + e.name), new Promise((r) => setTimeout(() => r('no answer'), 10000))])";
}

// What the page got for a question is the shell's answer, never a question left open.
inline void expect_shell_answer(const PermissionQuestion& question, const nlohmann::json& answer) {
  ASSERT_TRUE(answer.is_string()) << answer;
  EXPECT_NE(answer, "no answer");
  if (question.answer.empty()) {
    EXPECT_NE(answer, "allowed");
  } else {
    EXPECT_EQ(answer, question.answer);
  }
}

// What the page read of its permissions (permission_states_script): each denied, clipboard
// writing granted.
inline void expect_permission_states(const nlohmann::json& states) {
  ASSERT_TRUE(states.is_object()) << states;
  for (const auto& [name, state] : states.items()) {
    EXPECT_EQ(state, name == "clipboard-write" ? "granted" : "denied") << name;
  }
}

}  // namespace belvanto::test
