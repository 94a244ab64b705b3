/*
 * Parses the comma-separated switch text into a Modes record, one item at a time. Each item is
 * split at its first colon into a name and an argument. Empty items are skipped, and a later item
 * for the same switch overwrites an earlier one. The first item that names no known switch,
 * carries an argument its switch does not take, or holds an unreadable number ends the parse with
 * a message naming it; switches read before it stay set in modes.
 */
#include <charconv>

#include "double.h"

namespace belvanto::double_backend {

namespace {

// Succeeds only when the whole text is one number that fits T: "12ms", an empty text, a minus sign
// for an unsigned T and an overflowing value all fail.
template <typename T>
bool number(std::string_view text, T& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

}  // namespace

std::optional<std::string> parse_modes(std::string_view text, Modes& modes) {
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    // Without a further comma the rest becomes empty, which ends the loop after this item.
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (item.empty()) continue;
    const auto colon = item.find(':');
    const std::string_view name = item.substr(0, colon);
    // "x" and "x:" both give an empty arg; has_arg tells them apart, so "no-ready:" is refused and
    // "wrong-port:" fails on its empty number.
    const std::string_view arg = colon == std::string_view::npos ? std::string_view{} : item.substr(colon + 1);
    const bool has_arg = colon != std::string_view::npos;
    bool good = true;
    unsigned n = 0;
    if (name == "late-ready") {
      // No default here: a bare "late-ready" fails because an empty text is no number.
      good = number(arg, n);
      modes.late_ready_ms = n;
    } else if (name == "no-ready" && !has_arg) {
      modes.no_ready = true;
    } else if (name == "exit-before-ready") {
      int code = 0;
      // A bare "exit-before-ready" leaves code at 0, so the process ends with exit code 0.
      good = !has_arg || number(arg, code);
      modes.exit_before_ready = code;
    } else if (name == "wrong-port") {
      good = !has_arg || number(arg, n);
      // A bare "wrong-port" and "wrong-port:0" both store 0, which serve_backend reads as the
      // actual port + 1.
      modes.wrong_port = n;
    } else if (name == "bad-json" && !has_arg) {
      modes.bad_json = true;
    } else if (name == "oversized-line") {
      std::size_t bytes = 5000;
      good = !has_arg || number(arg, bytes);
      modes.ready_line_bytes = bytes;
    } else if (name == "ready-crlf" && !has_arg) {
      modes.ready_crlf = true;
    } else if (name == "ready-prefix-twice" && !has_arg) {
      modes.ready_prefix_twice = true;
    } else if (name == "chatter" && !has_arg) {
      modes.chatter = true;
    } else if (name == "health-fail" && !has_arg) {
      modes.health_fail = true;
    } else if (name == "health-fail-first") {
      // Reads straight into the counter; on failure the item is reported anyway.
      good = number(arg, modes.health_fail_first);
    } else if (name == "health-mismatch" && !has_arg) {
      modes.health_mismatch = true;
    } else if (name == "crash-after-ready") {
      good = !has_arg || number(arg, n);
      modes.crash_after_ready_ms = n;
    } else if (name == "backup-fail" && !has_arg) {
      modes.backup_fail = true;
    } else if (name == "backup-unconfirmed" && !has_arg) {
      modes.backup_unconfirmed = true;
    } else if (name == "backup-slow") {
      good = number(arg, modes.backup_delay_ms);
    } else if (name == "keep-open" && !has_arg) {
      modes.keep_open = true;
    } else if (name == "init-fail" && !has_arg) {
      modes.init_fail = true;
    } else if (name == "init-fail-while" && !arg.empty()) {
      modes.init_fail_while = std::string(arg);
    } else if (name == "spawn-session-helper") {
      // The empty path is still stored, but the error return below stops the parse.
      good = !arg.empty();
      modes.session_helper_file = std::string(arg);
    } else if (name == "spawn-helpers") {
      good = !arg.empty();
      modes.helpers_file = std::string(arg);
    } else if (name == "random-ready" && !has_arg) {
      modes.random_ready = true;
    } else if (name == "bench-open" && !has_arg) {
      modes.bench_open = true;
    } else if (name == "logout-two-lengths" && !has_arg) {
      modes.logout_two_lengths = true;
    } else {
      good = false;
    }
    if (!good) return "unbekannter Schalter in BELVANTO_DOUBLE_MODE: " + std::string(item);
  }
  return std::nullopt;
}

}  // namespace belvanto::double_backend
