#pragma once
// A remote chosen by someone hostile: a bare repository whose HEAD and branches carry the
// names a remote is free to advertise and that a careless command line would misread
// (beginning with "-", holding "--upload-pack=", "$IFS", a newline, "..", "@{"). The
// name HEAD points at makes git run `touch` when it reaches a command line as an option,
// leaving a sentinel file in the folder git ran in.
#include <filesystem>
#include <string>
#include <vector>

#include "support/git_sandbox.hpp"

namespace support {

class HostileRemote {
public:
    // The repository at SANDBOX.root()/NAME, with one commit on "main" that every hostile
    // branch points at too. Its refs are written as files, since git refuses to make some.
    explicit HostileRemote(const GitSandbox& sandbox, const std::string& name = "hostile.git");

    const std::filesystem::path& path() const { return path_; }
    const std::string& commit() const { return commit_; }

    // The branch HEAD names: "--upload-pack=touch${IFS}hostile-sentinel".
    static std::string head_branch();
    // Every hostile branch name, HEAD's among them.
    static std::vector<std::string> branch_names();
    static constexpr const char* kSentinel = "hostile-sentinel";

    // True when a sentinel file exists anywhere below ROOT.
    static bool sentinel_below(const std::filesystem::path& root);

private:
    std::filesystem::path path_;
    std::string commit_;
};

}  // namespace support
