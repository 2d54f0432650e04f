#pragma once
// Opens URLs and folders in the user's own programs (browser, file manager).
#include <memory>
#include <string>
#include <string_view>

#include "zorva/base/result.hpp"

namespace platform {

class Opener {
public:
    virtual ~Opener() = default;
    // Hands `target` (a URL or an absolute folder path) to the desktop's opener.
    [[nodiscard]] virtual base::Result<void> open(std::string_view target) = 0;
};

// Runs `xdg-open <target>` as one argument, without a shell; does not wait for the program
// that xdg-open starts. A target beginning with "-" is refused, so it cannot pass for an
// option.
std::unique_ptr<Opener> make_xdg_opener(std::string program = "xdg-open");

}  // namespace platform
