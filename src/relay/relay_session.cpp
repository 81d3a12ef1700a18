#include "relay/relay_session.h"

#include <sys/random.h>

#include <chrono>

namespace tovik::relay {

std::uint32_t NewRelaySessionId() {
  std::uint32_t id = 0;
  while (id == 0) {
    if (::getrandom(&id, sizeof id, 0) != static_cast<ssize_t>(sizeof id)) {
      // No random source: the clock still differs from one start to the next.
      id = static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count() |
                                      1);
    }
  }
  return id;
}

}  // namespace tovik::relay
