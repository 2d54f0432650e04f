/*
 * Gives the host tests two ways to reach the real binary and a small git repository to point it
 * at. pinned_host() opens and pins the executable for runs through the app's own code, while
 * run_raw() starts it by path with arguments and input of the caller's choosing, so that malformed
 * calls can be tried as well. Repo builds a committed worktree in a sandbox of its own, so tests
 * do not share files.
 */
#pragma once
// The real sidecar host, pinned as the app pins it, and a repository of our own to look at.
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/git_sandbox.hpp"
#include "support/live_processes.hpp"
#include "zorva/base/json.hpp"
#include "zorva/base/process.hpp"
#include "zorva/broker/executable_pin.hpp"
#include "zorva/local_execution/sidecar_host.hpp"

namespace host_test {

namespace fs = std::filesystem;
namespace json = base::json;
using local_execution::HostRun;

inline const fs::path kHost = ZORVA_SIDECAR_HOST;

inline local_execution::SidecarHostProgram pinned_host() {
    auto pinned = broker::pin_executable_open(kHost);
    EXPECT_TRUE(pinned.has_value());
    // The descriptor is shared, so copies of the program keep the pinned file open until the last
    // one goes.
    return {kHost, std::make_shared<base::UniqueFd>(std::move(pinned->fd))};
}

// A run of the binary with any bytes in and any arguments: the frame's own view.
inline base::ProcessResult run_raw(const std::vector<std::string>& args, std::string input,
                                   std::vector<std::pair<std::string, std::string>> env = {}) {
    base::ProcessSpec spec;
    spec.program = kHost.string();
    spec.args = args;
    spec.stdin_data = std::move(input);
    spec.stderr_null = true;
    spec.env_set = std::move(env);
    spec.timeout = std::chrono::milliseconds(120'000);
    auto ran = base::run_process(spec);
    EXPECT_TRUE(ran.has_value());
    // A run that could not be made fails the test above and gives a default result, so the caller
    // can go on.
    return ran ? std::move(*ran) : base::ProcessResult{};
}

using support::no_children_left;

inline void write_file(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    // The stream is a temporary, closed at the end of this statement, so the bytes are written
    // before the function returns. A file already there is replaced.
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return std::move(out).str();
}

// A repository with a little of everything: folders, a manifest, a script.
struct Repo {
    support::GitSandbox sandbox;
    // Made from the sandbox, so it must stay declared after it.
    fs::path root = sandbox.init_repo("project");
    std::string head;

    Repo() {
        write_file(root / "src/main.cpp", "int main() {}\n");
        write_file(root / "src/util/strings.hpp", "#pragma once\n");
        write_file(root / "package.json", R"({"name":"demo","dependencies":{"left-pad":"1.0.0"}})");
        write_file(root / "README.md", "one\ntwo\nthree\nfour\n");
        write_file(root / "run.sh", "#!/bin/sh\necho hi\n");
        // Adds to the bits already there, and comes before the commit so that git records the
        // script as executable.
        fs::permissions(root / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
        sandbox.git_ok(root, {"add", "-A"});
        sandbox.git_ok(root, {"commit", "-qm", "start"});
        head = sandbox.git_ok(root, {"rev-parse", "HEAD"});
    }
};

}  // namespace host_test
