/*
 * Makes random ids and UTC time texts; for four-digit years, comparing the texts gives time order,
 * as '+' sorts before '.' and the digits.
 */
#include "quenox/storage/ids.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "zorva/base/random.hpp"

namespace quenox {

std::string engine_time_text(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    auto ns_total = duration_cast<nanoseconds>(when.time_since_epoch()).count();
    int64_t secs = ns_total / 1'000'000'000;
    int64_t nanos = ns_total % 1'000'000'000;
    // Division rounds toward zero, so a time before 1970 borrows a second: -0.25 s splits into 0
    // and -250000000, then becomes -1 and 750000000.
    if (nanos < 0) {
        nanos += 1'000'000'000;
        --secs;
    }
    auto day = floor<days>(sys_seconds{seconds{secs}});
    year_month_day ymd{day};
    hh_mm_ss hms{seconds{secs} - day.time_since_epoch()};
    std::string fraction;
    // Uses the shortest of 0, 3, 6 or 9 digits that loses nothing: 500000000 gives .500 and 1500
    // gives .000001500.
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
    auto id = base::random_uuid_v4();
    // Without the kernel's random source no id is safe to hand out.
    if (!id) std::abort();
    return std::move(*id);
}

}  // namespace quenox
