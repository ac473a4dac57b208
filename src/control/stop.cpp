// The stop request on its own, so that code which only asks "are we
// stopping?" (stream connects, TLS handshakes) does not pull in the whole
// control connection.
#include <atomic>

#include "control/control.h"
#include "control/control_api.h"

namespace {
// A stop was asked for and "plexo stop" not yet logged.
std::atomic<bool> stop_requested{false};
}  // namespace

void stop_request() { stop_requested.store(true); }

bool stop_take() { return stop_requested.exchange(false); }

bool plexo_stopping() { return stop_requested.load(); }
