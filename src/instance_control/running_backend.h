#pragma once
// The running backend as the shell's instance reaches it: ending it and the instance of its
// handshake.
#include "common/result.h"
#include "records/backend_state.h"

namespace belvanto {

// Ends the backend and empties the process and job records. Safe when none was launched
// and when called more than once. A damaged lock is a fatal error ("job lock poisoned",
// "backend process lock poisoned").
void stop_backend(BackendState& backend);

// A copy of the stored instance, "Instanz-Sperre ist beschaedigt" or "Kein Backend gestartet".
Result<BackendInstance> active_instance(ActiveInstance& active);

}  // namespace belvanto
