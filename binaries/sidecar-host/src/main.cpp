// vorlan-zorva-sidecar-host: one mode flag, one JSON request on standard input (read to
// its end first), one compact JSON reply and a line feed on standard output, written after
// all work, exit 0. Without a flag of ours (a supervised launch, for one) it exits 2 at
// once and writes nothing.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "modes.hpp"
#include "repository.hpp"

namespace {

std::string read_input() {
    // One byte more than the longest request and its line feed is enough to know it is too long.
    const std::size_t limit = sidecar::longest_request() + 1;
    std::string input;
    char buffer[65536];
    while (input.size() <= limit) {
        ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        input.append(buffer, static_cast<std::size_t>(n));
    }
    return input;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    auto mode = sidecar::mode_of_flag(argv[1]);
    if (!mode) return 2;
    ::signal(SIGPIPE, SIG_IGN);
    // The keys leave the environment before anything else happens, so no child we start
    // (git) inherits them.
    sidecar::KeyVariables keys = sidecar::take_key_variables();
    std::string input = read_input();
    std::string reply = sidecar::answer(*mode, input, keys);
    reply.push_back('\n');
    (void)sidecar::write_all(STDOUT_FILENO, reply);
    return 0;
}
