#pragma once
// An opener that records every target it is handed and answers as told: success, or the
// failure of an opener that ended with a non-zero status.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "zorva/platform/opener.hpp"

namespace support {

class RecordingOpener final : public platform::Opener {
public:
    explicit RecordingOpener(bool fail = false) : fail_(fail) {}
    base::Result<void> open(std::string_view target) override {
        std::lock_guard lock(mutex_);
        opened_.emplace_back(target);
        if (fail_) return base::fail(std::string("opener ended with status 1"));
        return {};
    }
    std::vector<std::string> opened() const {
        std::lock_guard lock(mutex_);
        return opened_;
    }

private:
    bool fail_;
    mutable std::mutex mutex_;
    std::vector<std::string> opened_;
};

}  // namespace support
