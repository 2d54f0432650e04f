/*
 * Opens a target by starting a helper program with it as the sole argument, then collecting the
 * child's exit status on a detached thread.
 */
#include "zorva/platform/opener.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace platform {
namespace {

class XdgOpener final : public Opener {
public:
    explicit XdgOpener(std::string program) : program_(std::move(program)) {}

    base::Result<void> open(std::string_view target) override {
        // A leading dash could be read as an option by the program, and an embedded NUL would cut
        // the C string argument short.
        if (target.empty() || target.front() == '-' || target.find('\0') != std::string_view::npos)
            return base::fail(std::string("refused to open that target"));
        std::string arg(target);
        std::vector<char*> argv{program_.data(), arg.data(), nullptr};
        pid_t pid = 0;
        int rc = ::posix_spawnp(&pid, program_.c_str(), nullptr, nullptr, argv.data(), environ);
        // posix_spawnp returns the error number itself, so strerror gets rc and not errno.
        if (rc != 0) return base::fail(fmt::format("cannot run {}: {}", program_, std::strerror(rc)));
        // xdg-open returns once it has handed the target on; reap it off the caller's thread.
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        }).detach();
        return {};
    }

private:
    std::string program_;
};

}  // namespace

std::unique_ptr<Opener> make_xdg_opener(std::string program) { return std::make_unique<XdgOpener>(std::move(program)); }

}  // namespace platform
