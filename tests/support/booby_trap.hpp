#pragma once
// A repository prepared by someone hostile, and a parent environment polluted the same
// way. Every program the repository or the environment names leaves a sentinel file when
// it runs, every trace variable names a file among the sentinels, and FIFOs can be put
// wherever git reads a file, so a test can drive an operation over it and then check
// that nothing ran, nothing was traced and nothing waited for ever.
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/git_sandbox.hpp"

namespace support {

class BoobyTrap {
public:
    // Programs, hook folders and sentinels live in a folder of their own below PARENT.
    explicit BoobyTrap(const std::filesystem::path& parent);

    const std::filesystem::path& folder() const { return folder_; }
    std::filesystem::path sentinels() const { return folder_ / "sentinels"; }

    // A program that leaves the sentinel NAME (and exits 0) when anything runs it.
    std::filesystem::path program(const std::string& name) const;
    // A hook of every name git knows in FOLDER, each leaving the sentinel TAG-<hook>.
    void install_hooks(const std::filesystem::path& folder, const std::string& tag) const;

    // Arms the repository whose main checkout is ROOT (its git folder ROOT/.git): hooks in
    // the git folder and in a folder of the checkout named by core.hooksPath, every
    // setting of its own configuration that names a program (fsmonitor, pager, editor,
    // askpass, ssh, credential helper, external diff, diff and merge drivers, textconv,
    // gpg, alternate refs, upload-pack and pack-objects hooks, ...), and
    // .git/info/attributes giving every path those diff and merge drivers. Nothing of the
    // checkout's own content changes. Uses the sandbox's git to write the configuration.
    void arm(const GitSandbox& sandbox, const std::filesystem::path& root) const;
    // Content filters: filter.trap.clean, .smudge and .process in the configuration and
    // "* filter=trap" in .git/info/attributes. Kept apart from arm() because a clean filter
    // changes what a commit holds, so some operations run it on purpose.
    void arm_filters(const GitSandbox& sandbox, const std::filesystem::path& root) const;

    // One content filter program, filter.trap.<kind>, in ROOT's configuration, named by no
    // attribute of the repository's own: a plan branch names it in the .gitattributes it
    // commits (branch_attributes()), so the filter would run on the paths the branch brings.
    enum class Filter { clean, smudge, process };
    void arm_filter(const GitSandbox& sandbox, const std::filesystem::path& root, Filter kind) const;
    static std::string branch_attributes() { return "*.dat filter=trap\n"; }

    // A content filter named NAME (any name: the empty one, one holding "=" or a dot),
    // with clean, smudge and process programs leaving "filter-named-<kind>", written by
    // hand into CONFIG (a repository's configuration or the user's ~/.gitconfig: git's own
    // config command will not write every such name), and "* filter=NAME" appended to
    // ROOT/.git/info/attributes.
    void arm_named_filter(const std::filesystem::path& config, const std::filesystem::path& root,
                          const std::string& name) const;
    // COUNT filter sections in CONFIG that name no program and no attribute reaches ("dN"
    // each with one key), so that a list of the filters defined is longer than a reader
    // of it may hold.
    static void flood_filter_names(const std::filesystem::path& config, int count);

    // The sentinel names left so far (trace files included), sorted; empty when nothing ran.
    std::vector<std::string> sprung() const;

private:
    std::filesystem::path folder_;
};

// The parent environment of a hostile session, for as long as the object lives: git's
// redirecting variables point at decoys, GIT_EXEC_PATH at a folder of fake git-*
// programs, GIT_CONFIG_PARAMETERS and GIT_CONFIG_COUNT name hooks, fsmonitor, filters and
// diff programs, the program variables (GIT_EXTERNAL_DIFF, GIT_ASKPASS, GIT_SSH, ...)
// name traps, GIT_CONFIG names a file of its own (so that "git config" would read that
// file alone and list none of the repository's filters or drivers), and every GIT_TRACE*
// variable names a file among the sentinels. Everything
// is put back as it was on destruction. Not for use from two threads.
class PollutedEnvironment {
public:
    explicit PollutedEnvironment(const BoobyTrap& trap);
    ~PollutedEnvironment();
    PollutedEnvironment(const PollutedEnvironment&) = delete;
    PollutedEnvironment& operator=(const PollutedEnvironment&) = delete;

    // True when git created or wrote anything at a decoy the redirecting variables name.
    bool decoys_touched() const;

private:
    std::filesystem::path decoys_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The places git reads a file from, where a FIFO makes a reader wait for a writer that
// never comes.
enum class FifoSpot { gitignore, gitattributes, info_exclude, config_include, alternates, head };
inline constexpr FifoSpot kFifoSpots[] = {FifoSpot::gitignore,      FifoSpot::gitattributes, FifoSpot::info_exclude,
                                          FifoSpot::config_include, FifoSpot::alternates,    FifoSpot::head};
std::string_view fifo_spot_name(FifoSpot spot);
inline std::ostream& operator<<(std::ostream& out, FifoSpot spot) { return out << fifo_spot_name(spot); }

// A FIFO at SPOT of the checkout WORK_TREE whose git folder is GIT_DIR (the folder that
// holds its HEAD; configuration, info and objects are taken from its common folder).
// Whatever stood there is put back on destruction.
class PlantedFifo {
public:
    PlantedFifo(const std::filesystem::path& work_tree, const std::filesystem::path& git_dir, FifoSpot spot);
    ~PlantedFifo();
    PlantedFifo(const PlantedFifo&) = delete;
    PlantedFifo& operator=(const PlantedFifo&) = delete;

    const std::filesystem::path& path() const { return fifo_; }

private:
    std::filesystem::path fifo_;
    std::optional<std::string> original_;  // the file the FIFO replaced
    std::optional<std::string> config_;  // the configuration before the include was added
    std::filesystem::path config_path_;
};

}  // namespace support
