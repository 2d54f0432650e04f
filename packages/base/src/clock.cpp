/*
 * Reads the system clock as whole milliseconds since its epoch, with 0 for earlier times, and
 * offers one shared instance.
 */
#include "zorva/base/clock.hpp"

#include <chrono>

namespace base {

int64_t SystemClock::now_millis() const {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

const SystemClock& SystemClock::instance() {
    static const SystemClock clock;
    return clock;
}

}  // namespace base
