#pragma once
// Wall-clock time, injectable so that expiry and time stamps can be tested.
#include <atomic>
#include <cstdint>

namespace base {

class Clock {
public:
    virtual ~Clock() = default;
    // Milliseconds since 1970-01-01T00:00:00Z, truncated; a clock before 1970 reads 0.
    virtual int64_t now_millis() const = 0;
    // Whole seconds since 1970-01-01T00:00:00Z; a clock before 1970 reads 0.
    int64_t now_seconds() const { return now_millis() / 1000; }
};

class SystemClock final : public Clock {
public:
    int64_t now_millis() const override;
    static const SystemClock& instance();
};

// A clock that only moves when told to; for tests.
class ManualClock final : public Clock {
public:
    explicit ManualClock(int64_t millis = 0) : millis_(millis) {}
    int64_t now_millis() const override { return millis_.load(); }
    void set_millis(int64_t millis) { millis_.store(millis); }
    void advance_millis(int64_t delta) { millis_.fetch_add(delta); }

private:
    std::atomic<int64_t> millis_;
};

}  // namespace base
