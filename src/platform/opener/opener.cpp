/*
 * Checks the target, finds the program, runs it detached and turns the outcome into success or an
 * error naming the program as it was configured, not the path found.
 */
#include "zorva/platform/opener.hpp"

#include "zorva/base/process.hpp"

#include <cstdlib>

#include <fmt/format.h>

namespace platform {
namespace {

// Used only when PATH is unset; a PATH that is set but empty is searched as it stands.
constexpr std::string_view kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

class XdgOpener final : public Opener {
public:
    XdgOpener(std::string program, std::chrono::milliseconds deadline)
        : program_(std::move(program)), deadline_(deadline) {}

    base::Result<void> open(std::string_view target) override {
        // The empty test comes first because front() on an empty view is undefined. A NUL byte
        // would cut the argument short, since exec takes C strings.
        if (target.empty() || target.front() == '-' || target.find('\0') != std::string_view::npos)
            return base::fail(std::string("refused to open that target"));
        const char* path = std::getenv("PATH");
        auto found = base::find_executable(program_, path ? std::string_view(path) : kDefaultPath);
        if (!found) return base::fail(fmt::format("{} was not found", program_));
        base::ProcessSpec spec;
        spec.program = found->string();
        spec.args = {std::string(target)};
        auto run = base::run_detached(spec, deadline_);
        if (!run) return base::fail(fmt::format("cannot run {}: {}", program_, run.error().message));
        // Past this line the program has ended without success: exit code 3 gives "ended with
        // status 3", and no exit code is reported as a signal.
        if (run->still_running || run->success()) return {};
        if (run->exit_code) return base::fail(fmt::format("{} ended with status {}", program_, *run->exit_code));
        return base::fail(fmt::format("{} ended by signal {}", program_, run->signal.value_or(0)));
    }

private:
    std::string program_;
    std::chrono::milliseconds deadline_;
};

}  // namespace

std::unique_ptr<Opener> make_xdg_opener(std::string program, std::chrono::milliseconds deadline) {
    return std::make_unique<XdgOpener>(std::move(program), deadline);
}

}  // namespace platform
