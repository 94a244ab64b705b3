#pragma once
// The UI thread's map of deferred requests by request id. Each UI thread has its own map,
// used without a lock; no access stays open across a call into the web view.
#include <cstdint>
#include <optional>

#include "web_transport/transport_types.h"

namespace belvanto {

// Files the entry under the id and hands back the entry it replaced, if any.
std::optional<PendingWebRequest> register_pending_request(std::uint64_t request_id, PendingWebRequest entry);

// Takes the entry for the id out of the map.
std::optional<PendingWebRequest> take_pending_request(std::uint64_t request_id);

}  // namespace belvanto
