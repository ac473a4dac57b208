// The stop request on its own, so that code which only asks "are we
// stopping?" (stream connects, TLS handshakes) does not pull in the whole
// control connection.
#include <atomic>

#include "control/control.h"
#include "control/control_api.h"

std::atomic<bool> stop_requested{false};

bool plexo_stopping() { return stop_requested.load(); }
