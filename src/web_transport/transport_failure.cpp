#include "web_transport/transport_failure.h"

#include <cstdio>
#include <filesystem>
#include <mutex>

#include "instance_control/startup_log.h"
#include "platform/append_file.h"
#include "platform/fs.h"

namespace belvanto {

namespace {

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

void set_transport_log_root(TransportRecord& record, const std::string& tenant_home) {
  std::lock_guard lock(record.mutex);
  if (!record.log_root) record.log_root = tenant_home;
}


void log_transport_failure(TransportRecord& record, std::string text) {
  std::lock_guard lock(record.mutex);
  if (!record.first_failure) {
    if (record.log_root) append_log_line(*record.log_root, text);
    record.first_failure = std::move(text);
  }
  record.failed.store(true);
}

std::string take_transport_failure_text(TransportRecord& record) {
  std::lock_guard lock(record.mutex);
  return record.first_failure.value_or(kNoFailureDetail);
}

bool transport_failed(const TransportRecord& record) { return record.failed.load(); }

}  // namespace belvanto
