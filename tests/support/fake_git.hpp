#pragma once
// A stand-in for the git executable that records each run: its arguments, environment,
// working folder and standard input, then prints a scripted answer and exits with a
// scripted status. Put bin() first on PATH, or hand program() to the code under test.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace support {

class FakeGit {
public:
    FakeGit();

    std::filesystem::path bin() const { return dir_.path() / "bin"; }
    std::filesystem::path program() const { return bin() / "git"; }

    // What every later run prints on standard output and the status it exits with.
    void answer(const std::string& out, int status = 0) const;

    struct Call {
        std::vector<std::string> argv;  // without argv[0]
        std::map<std::string, std::string> env;
        std::string cwd;
        std::string stdin_data;
    };
    std::vector<Call> calls() const;

private:
    TempDir dir_{"zorva-fake-git"};
};

}  // namespace support
