#pragma once
// A git in front of the real one that logs each run's arguments, for tests that count
// the git processes an operation starts.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace support {

// A git that writes each run's arguments, one run a line, before running the real one.
class CountingGit {
public:
    explicit CountingGit(const std::filesystem::path& real) {
        program_ = bin_.write("git", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + log().string() + "'\nexec '" +
                                         real.string() + "' \"$@\"\n");
        std::filesystem::permissions(program_, std::filesystem::perms::owner_all);
    }
    const std::filesystem::path& program() const { return program_; }
    // The runs since the last call, each as its arguments joined by spaces.
    std::vector<std::string> take() const {
        std::vector<std::string> runs;
        std::ifstream in(log());
        for (std::string line; std::getline(in, line);) runs.push_back(line);
        std::filesystem::remove(log());
        return runs;
    }

private:
    std::filesystem::path log() const { return bin_.path() / "runs"; }
    TempDir bin_{"zorva-counting-git"};
    std::filesystem::path program_;
};

}  // namespace support
