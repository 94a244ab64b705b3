#pragma once
// The map of deferred requests by request id, one for the process: a request is filed where
// the web view raises it and taken out by the worker that answers it, so the map has a lock;
// no access stays open across a call into the web view.
#include <cstdint>
#include <optional>

#include "web_transport/transport_types.h"

namespace belvanto {

// Files the entry under the id and hands back the entry it replaced, if any.
std::optional<PendingWebRequest> register_pending_request(std::uint64_t request_id, PendingWebRequest entry);

// Takes the entry for the id out of the map.
std::optional<PendingWebRequest> take_pending_request(std::uint64_t request_id);

}  // namespace belvanto
