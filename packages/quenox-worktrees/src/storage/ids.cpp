#include "quenox/storage/ids.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

namespace quenox {

std::string engine_time_text(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    auto ns_total = duration_cast<nanoseconds>(when.time_since_epoch()).count();
    int64_t secs = ns_total / 1'000'000'000;
    int64_t nanos = ns_total % 1'000'000'000;
    if (nanos < 0) {
        nanos += 1'000'000'000;
        --secs;
    }
    auto day = floor<days>(sys_seconds{seconds{secs}});
    year_month_day ymd{day};
    hh_mm_ss hms{seconds{secs} - day.time_since_epoch()};
    std::string fraction;
    if (nanos == 0) fraction = "";
    else if (nanos % 1'000'000 == 0) fraction = fmt::format(".{:03}", nanos / 1'000'000);
    else if (nanos % 1'000 == 0) fraction = fmt::format(".{:06}", nanos / 1'000);
    else fraction = fmt::format(".{:09}", nanos);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                       hms.minutes().count(), hms.seconds().count(), fraction);
}

std::string engine_time_text() { return engine_time_text(std::chrono::system_clock::now()); }

std::string new_uuid_v4() {
    std::array<uint8_t, 16> b{};
    size_t filled = 0;
    while (filled < b.size()) {
        ssize_t n = getrandom(b.data() + filled, b.size() - filled, 0);
        if (n < 0 && errno == EINTR) continue;
        // Without the kernel's random source no id is safe to hand out.
        if (n <= 0) std::abort();
        filled += static_cast<size_t>(n);
    }
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
    return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                       b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                       b[14], b[15]);
}

}  // namespace quenox
