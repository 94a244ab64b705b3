#include "webview/devtools/permissions.h"

#include <string>
#include <string_view>

namespace belvanto::webview::devtools {

namespace {

// The names of the Permissions API this engine takes in Browser.setPermission; "midi" also
// with system-exclusive messages, "push" only for visible messages, "fullscreen" without a
// gesture (with one a page still goes full screen, which asks nobody). A name an engine does not
// know is refused by it alone.
constexpr std::string_view kDeniedPermissions[] = {
    "geolocation",       "notifications",      "push",
    "midi",              "camera",             "microphone",
    "background-fetch",  "background-sync",    "persistent-storage",
    "ambient-light-sensor", "accelerometer",   "gyroscope",
    "magnetometer",      "clipboard-read",     "display-capture",
    "nfc",               "idle-detection",     "periodic-background-sync",
    "screen-wake-lock",  "system-wake-lock",   "storage-access",
    "top-level-storage-access", "window-management", "local-fonts",
    "keyboard-lock",     "pointer-lock",       "captured-surface-control",
    "speaker-selection", "web-app-installation", "payment-handler",
    "local-network-access", "loopback-network", "local-network",
    "fullscreen",
};

// The profile's content settings that ask the user (or let a page ask for a device in a
// chooser), each blocked by default. Clipboard writing has none: "clipboard" is reading.
constexpr std::string_view kBlockedContentSettings[] = {
    "ar",                 "automatic_fullscreen", "bluetooth_guard",    "bluetooth_scanning",
    "camera_pan_tilt_zoom", "captured_surface_control", "clipboard",    "direct_sockets",
    "durable_storage",    "geolocation",          "geolocation_with_options", "hand_tracking",
    "hid_guard",          "idle_detection",       "keyboard_lock",      "local_fonts",
    "local_network",      "local_network_access", "loopback_network",   "media_stream_camera",
    "media_stream_mic",   "midi_sysex",           "nfc_devices",        "notifications",
    "payment_handler",    "pointer_lock",         "sensors",            "serial_guard",
    "speaker_selection",  "storage_access",       "top_level_storage_access", "usb_guard",
    "vr",                 "web_app_installation", "window_placement",
};

// The content settings value for "block".
constexpr int kBlock = 2;

}  // namespace

std::vector<nlohmann::ordered_json> denied_permission_descriptors() {
  std::vector<nlohmann::ordered_json> out;
  for (const std::string_view name : kDeniedPermissions) {
    nlohmann::ordered_json descriptor{{"name", name}};
    if (name == "push") descriptor["userVisibleOnly"] = true;
    if (name == "fullscreen") descriptor["allowWithoutGesture"] = true;
    out.push_back(descriptor);
    if (name == "midi") out.push_back({{"name", name}, {"sysex", true}});
  }
  return out;
}

void block_permissions_in_profile(nlohmann::json& prefs) {
  nlohmann::json& profile = prefs["profile"];
  nlohmann::json& exceptions = profile["content_settings"]["exceptions"];
  for (const std::string_view name : kBlockedContentSettings) {
    const std::string key(name);
    profile["default_content_setting_values"][key] = kBlock;
    // What a user allowed one origin in an earlier version (loopback access among it) would
    // outweigh the default.
    exceptions[key] = nlohmann::json::object();
  }
  // Registering a page as a handler of a link scheme asks the user too; the screen, window or
  // tab picker of a screen capture is no permission question but asks all the same.
  prefs["custom_handlers"]["enabled"] = false;
  prefs["hardware"]["screen_capture_enabled"] = false;
}

std::string peer_connection_guard_script() {
  // The configuration is read once, into a copy that goes on without servers, so that a getter
  // cannot show one thing to the check and another to the browser. The original constructor is
  // reachable neither through the window nor through its prototype.
  return R"JS((() => {
  const refuse = (config) => {
    const copy = Object.assign({}, config);
    const servers = copy.iceServers === undefined || copy.iceServers === null ? [] : Array.from(copy.iceServers);
    if (servers.length > 0) {
      throw new DOMException('STUN- und TURN-Server sind in Belvanto nicht erlaubt.', 'NotSupportedError');
    }
    copy.iceServers = [];
    return copy;
  };
  const guard = (w) => {
    const Original = w.RTCPeerConnection;
    if (typeof Original !== 'function' || Object.getOwnPropertyDescriptor(w, 'RTCPeerConnection').configurable === false) return;
    const Guarded = new Proxy(Original, {
      construct(target, args, newTarget) {
        return Reflect.construct(target, [refuse(args[0]), ...args.slice(1)], newTarget === Guarded ? target : newTarget);
      },
      apply() { throw new TypeError("Failed to construct 'RTCPeerConnection': Please use the 'new' operator."); },
    });
    const prototype = Original.prototype;
    const setConfiguration = prototype.setConfiguration;
    const fixed = (value) => ({value, writable: false, configurable: false, enumerable: false});
    Object.defineProperty(prototype, 'setConfiguration', fixed(function (config) { return setConfiguration.call(this, refuse(config)); }));
    Object.defineProperty(prototype, 'constructor', fixed(Guarded));
    for (const name of ['RTCPeerConnection', 'webkitRTCPeerConnection']) {
      if (name in w) Object.defineProperty(w, name, fixed(Guarded));
    }
  };
  guard(window);
})();)JS";
}

}  // namespace belvanto::webview::devtools
