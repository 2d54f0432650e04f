/*
 * The constructor writes a small shell script in place of git, and each run of that script leaves
 * a numbered folder under "calls" holding what it was given. The answer and the status live in
 * files the script reads at the end of a run, so answer() can change them between runs without
 * rewriting the script. calls() rebuilds the records from those folders.
 */
#include "support/fake_git.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string_view>

namespace support {

FakeGit::FakeGit() {
    std::filesystem::create_directories(bin());
    std::filesystem::create_directories(dir_.path() / "calls");
    const std::string calls = (dir_.path() / "calls").string();
    // Folders are named by how many exist already: 000000, then 000001. The zero padding makes
    // name order the same as run order. The script reads its input to the end before printing, so
    // a caller must close standard input.
    const std::string state = dir_.path().string();
    // Plain POSIX sh and coreutils only; every path is baked in, because the runs under
    // test change the environment.
    std::ofstream(program()) << "#!/bin/sh\n"
                             << "d='" << calls << "'\n"
                             << "n=$(ls \"$d\" | wc -l)\n"
                             << "c=\"$d/$(printf '%06d' $((n)))\"\n"
                             << "mkdir \"$c\"\n"
                             << "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$c/argv\"\n"
                             << "/usr/bin/env -0 > \"$c/env\"\n"
                             << "pwd > \"$c/cwd\"\n"
                             << "cat > \"$c/stdin\"\n"
                             << "cat '" << state << "/out' 2>/dev/null\n"
                             << "exit $(cat '" << state << "/status' 2>/dev/null || echo 0)\n";
    std::filesystem::permissions(program(), std::filesystem::perms::owner_all);
    answer("");
}

void FakeGit::answer(const std::string& out, int status) const {
    std::ofstream(dir_.path() / "out", std::ios::binary | std::ios::trunc) << out;
    std::ofstream(dir_.path() / "status", std::ios::trunc) << status;
}

std::vector<FakeGit::Call> FakeGit::calls() const {
    std::vector<Call> result;
    for (const auto& folder : sorted_entries(dir_.path() / "calls")) {
        Call call;
        call.argv = read_nul_separated(folder / "argv");
        for (const auto& entry : read_nul_separated(folder / "env")) {
            // Split at the first "=" only, since a value may hold more: "A=b=c" gives A the value
            // "b=c".
            size_t eq = entry.find('=');
            if (eq != std::string::npos) call.env[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        call.cwd = read_file(folder / "cwd");
        if (!call.cwd.empty() && call.cwd.back() == '\n') call.cwd.pop_back();
        call.stdin_data = read_file(folder / "stdin");
        result.push_back(std::move(call));
    }
    return result;
}

}  // namespace support
