#pragma once
// Opens URLs and folders in the user's own programs (browser, file manager). The one
// opener of the program: the shell's external links, sign-in and GitHub setup all use it.
#include <chrono>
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

// Runs `<program> <target>` (a name is looked up on PATH at each call; an absolute path is
// used as is) with the target as its one argument, without a shell. The opener gets
// /dev/null for its standard streams and a session of its own, so a browser it starts
// shares nothing with us (it is never waited for, and never killed when we end). Only the
// opener's own exit status is awaited, up to `deadline`: status 0 is success, another
// status a failure; one still running then is taken as having handed the target on
// (xdg-open's generic path waits for the browser it started) and is left to run. A
// target beginning with "-" is refused, so it cannot pass for an option.
std::unique_ptr<Opener> make_xdg_opener(std::string program = "xdg-open",
                                        std::chrono::milliseconds deadline = std::chrono::seconds(10));

}  // namespace platform
