#include "web_transport/transport_failure.h"

#include <cstdio>
#include <filesystem>
#include <mutex>

#include "instance_control/startup_log.h"
#include "platform/append_file.h"
#include "platform/fs.h"

namespace belvanto {

namespace {

struct LogRoot {
  std::once_flag once;
  std::optional<std::string> home;  // written once, inside the once_flag
  std::atomic<bool> set{false};
};

LogRoot& log_root() {
  static LogRoot root;
  return root;
}

struct FailureRecord {
  std::mutex mutex;
  std::optional<std::string> text;
  std::atomic<bool> failed{false};
};

FailureRecord& record() {
  static FailureRecord r;
  return r;
}

void append_log_line(const std::string& home, const std::string& text) {
  std::error_code ignored;
  const std::filesystem::path folder = platform::path_from_utf8(home) / "Logs";
  std::filesystem::create_directories(folder, ignored);
  if (auto file = platform::open_for_append(folder / kStartFailureLogName)) {
    static_cast<void>(platform::write_all(*file, kTransportLogPrefix + text + "\n"));
  }
}

}  // namespace

std::string format_hresult_error(std::string_view label, webview::HResult code) {
  char digits[9];
  std::snprintf(digits, sizeof digits, "%08X", static_cast<unsigned>(static_cast<std::uint32_t>(code)));
  return std::string(label) + ": HRESULT 0x" + digits;
}

void set_transport_log_root(const std::string& tenant_home) {
  auto& root = log_root();
  std::call_once(root.once, [&] {
    root.home = tenant_home;
    root.set.store(true, std::memory_order_release);
  });
}

std::optional<std::string> transport_log_root() {
  auto& root = log_root();
  if (!root.set.load(std::memory_order_acquire)) return std::nullopt;
  return root.home;
}

void log_transport_failure(std::string text) {
  auto& r = record();
  std::lock_guard lock(r.mutex);
  if (!r.text) {
    if (const auto home = transport_log_root()) append_log_line(*home, text);
    r.text = std::move(text);
  }
  r.failed.store(true);
}

std::string take_transport_failure_text() {
  auto& r = record();
  std::lock_guard lock(r.mutex);
  return r.text.value_or(kNoFailureDetail);
}

bool transport_failed() { return record().failed.load(); }

}  // namespace belvanto
