// Child of the crash-safety test: opens one native state (file root-secret store) and
// commits a growing counter in a loop, printing each number after its commit returned,
// until it is killed.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "zorva/storage/native_state.hpp"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    auto root = storage::native_state_root(argv[1], platform::make_file_secret_backend(argv[2]));
    auto state = storage::open_native_state_once(root, "crash", "commit-loop");
    if (!state) return 3;
    auto current = storage::native_state_get(**state, "counter");
    if (!current || !*current) return 4;
    unsigned long long n = std::stoull(std::string(base::as_text((*current)->view())));
    for (;;) {
        ++n;
        std::string counter = std::to_string(n);
        // A payload large enough that kills often land inside the write.
        std::string payload(48 * 1024, static_cast<char>('a' + n % 26));
        payload.replace(0, counter.size(), counter);
        if (!storage::native_state_put(**state, "counter", base::as_bytes(counter)) ||
            !storage::native_state_put(**state, "payload", base::as_bytes(payload)) ||
            !storage::native_state_commit(**state))
            return 5;
        std::string line = counter + "\n";
        if (::write(STDOUT_FILENO, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 6;
    }
}
