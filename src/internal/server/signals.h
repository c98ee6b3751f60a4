#pragma once

#include <functional>

namespace brannock::server {

// The signal watcher: subscribes to SIGINT and SIGTERM, waits for the first of them, logs
// "service received signal: %v" with its name (interrupt, terminated), calls `callback` once and
// returns. Blocks the calling thread. A second signal after that is ignored. `subscribed`, when
// given, is called once the subscription is in place, so a starter can wait for it.
void HandleSignals(const std::function<void()>& callback,
                   const std::function<void()>& subscribed = {});

}  // namespace brannock::server
