/*
 * Keeps one process-wide map of deferred web view requests by id, behind a single mutex.
 * register_pending_request files or replaces an entry, and take_pending_request removes one.
 * Whoever takes an id out is the one who answers it.
 */
#include "web_transport/pending_requests.h"

#include <map>
#include <mutex>

namespace belvanto {

namespace {

struct PendingWebRequests {
  std::mutex mutex;
  std::map<std::uint64_t, PendingWebRequest> map;
};

PendingWebRequests& pending_web_requests() {
  // A function-local static is initialised once, on first use, even when several threads call at
  // the same time.
  static PendingWebRequests pending;
  return pending;
}

}  // namespace

std::optional<PendingWebRequest> register_pending_request(std::uint64_t request_id, PendingWebRequest entry) {
  auto& pending = pending_web_requests();
  std::lock_guard lock(pending.mutex);
  auto& map = pending.map;
  std::optional<PendingWebRequest> replaced;
  if (auto it = map.find(request_id); it != map.end()) {
    // The old entry is handed back to the caller rather than dropped, so the caller decides what
    // happens to it.
    replaced = std::move(it->second);
    it->second = std::move(entry);
  } else {
    map.emplace(request_id, std::move(entry));
  }
  return replaced;
}

std::optional<PendingWebRequest> take_pending_request(std::uint64_t request_id) {
  auto& pending = pending_web_requests();
  std::lock_guard lock(pending.mutex);
  auto& map = pending.map;
  auto it = map.find(request_id);
  if (it == map.end()) return std::nullopt;
  PendingWebRequest entry = std::move(it->second);
  // Erasing the entry means a second take for the same id finds nothing, so at most one caller
  // gets the entry.
  map.erase(it);
  return entry;
}

}  // namespace belvanto
