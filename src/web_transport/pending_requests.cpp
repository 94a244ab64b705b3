#include "web_transport/pending_requests.h"

#include <map>

namespace belvanto {

namespace {

std::map<std::uint64_t, PendingWebRequest>& pending_web_requests() {
  thread_local std::map<std::uint64_t, PendingWebRequest> map;
  return map;
}

}  // namespace

std::optional<PendingWebRequest> register_pending_request(std::uint64_t request_id, PendingWebRequest entry) {
  auto& map = pending_web_requests();
  std::optional<PendingWebRequest> replaced;
  if (auto it = map.find(request_id); it != map.end()) {
    replaced = std::move(it->second);
    it->second = std::move(entry);
  } else {
    map.emplace(request_id, std::move(entry));
  }
  return replaced;
}

std::optional<PendingWebRequest> take_pending_request(std::uint64_t request_id) {
  auto& map = pending_web_requests();
  auto it = map.find(request_id);
  if (it == map.end()) return std::nullopt;
  PendingWebRequest entry = std::move(it->second);
  map.erase(it);
  return entry;
}

}  // namespace belvanto
