/*
 * Records timestamped start-up marks and appends them to "startup-timing.log" once a log folder is
 * known. Marks that arrive earlier wait in a shared in-memory list. set_log_root names the folder
 * and then writes a mark, which flushes everything held so far. One mutex guards both the list and
 * the folder.
 */
#include "startup/startup_log.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/fs.h"

namespace belvanto {

namespace {

constexpr const char* kTimingTag = "BD";

struct TimingLog {
  std::mutex mutex;
  std::vector<std::string> pending;
  std::optional<std::filesystem::path> folder;
};

TimingLog& timing_log() {
  static TimingLog log;
  return log;
}

std::chrono::steady_clock::time_point start_instant() {
  static const auto start = std::chrono::steady_clock::now();
  return start;
}

std::string timing_line(std::string_view label) {
  const auto since_start = std::chrono::steady_clock::now() - start_instant();
  const auto wall = std::chrono::system_clock::now().time_since_epoch();
  const long long unix_ms = std::chrono::duration_cast<std::chrono::milliseconds>(wall).count();
  const long long elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_start).count();
  // A line reads "<unix ms> BD +42ms label\n". The wall-clock milliseconds are clamped at 0 for a
  // clock before the epoch, and the elapsed part counts from the first mark.
  std::string line = std::to_string(unix_ms < 0 ? 0 : unix_ms);
  line += ' ';
  line += kTimingTag;
  line += " +";
  line += std::to_string(elapsed_ms);
  line += "ms ";
  line += label;
  line += '\n';
  return line;
}

}  // namespace

void startup_trace(std::string_view label) {
  // This fixes the start instant no later than the first mark, so the earliest line reads close to
  // +0ms.
  start_instant();
  const std::string line = timing_line(label);
  TimingLog& log = timing_log();
  std::lock_guard lock(log.mutex);
  log.pending.push_back(line);
  // With no folder, or a file that cannot be opened, lines stay pending and are retried on the
  // next mark.
  if (!log.folder) return;
  std::ofstream out(*log.folder / "startup-timing.log", std::ios::binary | std::ios::app);
  if (!out) return;
  for (const std::string& pending : log.pending) {
    out.write(pending.data(), static_cast<std::streamsize>(pending.size()));
    out.flush();
  }
  log.pending.clear();
}

void set_log_root(const std::string& tenant_home) {
  const std::filesystem::path folder = platform::path_from_utf8(tenant_home) / "Logs";
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  {
    TimingLog& log = timing_log();
    std::lock_guard lock(log.mutex);
    log.folder = folder;
  }
  startup_trace("log-root gesetzt");
}

}  // namespace belvanto
