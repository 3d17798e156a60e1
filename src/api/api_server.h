#pragma once

#include "api/api_state.h"
#include "foundation/result.h"

namespace vlmr {

// How long requests still being answered may run after the interrupt, and
// how long a client may take to send a request's headers.
inline constexpr int kShutdownGraceSeconds = 10;
inline constexpr int kHeaderTimeoutSeconds = 30;

// Serves the API on 127.0.0.1:`state.port` until a stop signal (SIGINT,
// SIGTERM, SIGHUP or SIGQUIT); prints the banner
// once the listener is bound. Returns when every connection has closed (or
// the grace period has ended) and the operations still running have
// returned or been given up.
Status serve_http(ApiState state);

}  // namespace vlmr
