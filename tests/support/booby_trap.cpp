/*
 * Fills a test repository and the process environment with ways to make git run a program, follow
 * a path or block on a read, so that a test can tell whether the git calls under test were led
 * astray. Each planted script does one thing: it creates a sentinel file with its own name, and
 * the sorted list of sentinels says which traps went off. The trap folder has to be built first,
 * because the environment part takes its scripts and sentinel paths from it. The environment and
 * fifo parts are scoped: they change things when constructed and put them back when destroyed. The
 * fifo part stands alone and shares only the file helpers.
 */
#include "support/booby_trap.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "support/temp_dir.hpp"

namespace support {
namespace fs = std::filesystem;
namespace {

// A hook that is not listed here gets no script, so git looking for it would leave no sentinel.
const char* const kHooks[] = {
    "applypatch-msg", "pre-applypatch", "post-applypatch", "pre-commit", "pre-merge-commit", "prepare-commit-msg",
    "commit-msg", "post-commit", "pre-rebase", "post-checkout", "post-merge", "pre-push", "pre-receive", "update",
    "proc-receive", "post-receive", "post-update", "reference-transaction", "push-to-checkout", "pre-auto-gc",
    "post-rewrite", "sendemail-validate", "fsmonitor-watchman", "post-index-change", "p4-pre-submit",
    "p4-prepare-changelist", "p4-changelist", "p4-post-changelist"};

// Every variable that names a file git writes a trace into.
const char* const kTraceVariables[] = {
    "GIT_TRACE",          "GIT_TRACE2",       "GIT_TRACE2_EVENT",    "GIT_TRACE2_PERF",     "GIT_TRACE_PACKET",
    "GIT_TRACE_PACKFILE", "GIT_TRACE_PERFORMANCE", "GIT_TRACE_SETUP", "GIT_TRACE_CURL",    "GIT_TRACE_PACK_ACCESS",
    "GIT_TRACE_SHALLOW",  "GIT_TRACE_REFS",   "GIT_TRACE_FSMONITOR"};

// These are written into the folder that GIT_EXEC_PATH names, which is where git looks for the
// subcommands it starts as separate programs.
const char* const kFakeSubcommands[] = {"git-add",         "git-status",      "git-diff",          "git-commit-tree",
                                        "git-update-ref",  "git-rev-parse",   "git-upload-pack",   "git-receive-pack",
                                        "git-remote-https", "git-remote-http", "git-remote-ext",    "git-fetch",
                                        "git-worktree",    "git-fsmonitor--daemon", "git-credential-store",
                                        "git-submodule",   "git-lfs",         "git-sh-setup",      "git-mergetool"};

// Replaces the whole file and makes missing parent folders. The mode is set afterwards by a chmod,
// so the umask does not narrow it: owner_all gives exactly 0700 and the default exactly 0600. A
// caller that wants to add to a file has to read it first and pass old and new text together.
void write_file(const fs::path& path, const std::string& content, fs::perms perms = fs::perms::owner_read |
                                                                                    fs::perms::owner_write) {
    fs::create_directories(path.parent_path());
    {
        // The inner block closes the stream, and so flushes it, before the mode is changed.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
        if (!out) throw std::runtime_error("cannot write " + path.string());
    }
    fs::permissions(path, perms);
}

// Exits with 0 so that git takes a hook for passed and goes on to the next one: a failing
// pre-commit would stop the commit before commit-msg had its chance to leave a sentinel.
std::string touch_script(const fs::path& sentinel) {
    // The sentinel's name cannot hold a quote: the names are ours.
    return "#!/bin/sh\ntouch '" + sentinel.string() + "'\nexit 0\n";
}

// Finds the folder that holds what linked worktrees share. In a linked worktree the file commondir
// names it, usually relative to the git dir: /r/.git/worktrees/w with "../.." gives
// /r/.git/worktrees/w/../.., which is /r/.git. A main repository has no such file and is its own
// common dir. The line end must be stripped, or it would become part of the path.
fs::path common_dir_of(const fs::path& git_dir) {
    fs::path link = git_dir / "commondir";
    if (!fs::is_regular_file(link)) return git_dir;
    std::string text = read_file(link);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    fs::path common(text);
    return common.is_absolute() ? common : git_dir / common;
}

}  // namespace

BoobyTrap::BoobyTrap(const fs::path& parent) : folder_(parent / "booby-trap") {
    // The scripts' touch cannot make a missing folder, so without this one a trap could go off and
    // leave no sign.
    fs::create_directories(sentinels());
    fs::create_directories(folder_ / "programs");
}

// Makes the script on first use and hands back the same path after that. The name is also the
// sentinel's name, so two settings that share a name cannot be told apart in the result; that is
// why callers give each route a name of its own.
fs::path BoobyTrap::program(const std::string& name) const {
    fs::path program = folder_ / "programs" / name;
    if (!fs::exists(program)) write_file(program, touch_script(sentinels() / name), fs::perms::owner_all);
    return program;
}

// The tag keeps hook folders apart: pre-commit leaves "git-hooks-pre-commit" from one folder and
// "path-hooks-pre-commit" from the other.
void BoobyTrap::install_hooks(const fs::path& folder, const std::string& tag) const {
    for (const char* hook : kHooks)
        write_file(folder / hook, touch_script(sentinels() / (tag + "-" + hook)), fs::perms::owner_all);
}

// Needs root/.git to be a folder, not the link file of a linked worktree, since hooks and
// attributes are written below it. Hooks go in two places because core.hooksPath makes git pass
// over .git/hooks: the second set catches a git that obeys the setting, the first one a git for
// which the setting was overridden with the default folder.
void BoobyTrap::arm(const GitSandbox& sandbox, const fs::path& root) const {
    fs::path git_dir = root / ".git";
    install_hooks(git_dir / "hooks", "git-hooks");
    install_hooks(folder_ / "path-hooks", "path-hooks");
    // The entries that name no program open the way to those that do: commit.gpgSign makes a plain
    // commit call gpg.program, and gc.auto at 1 makes automatic housekeeping, with its pre-auto-gc
    // hook, likely after very few objects. The leading "!" has git run the credential helper as a
    // shell command.
    const std::pair<const char*, std::string> settings[] = {
        {"core.hooksPath", (folder_ / "path-hooks").string()},
        {"core.fsmonitor", program("fsmonitor").string()},
        {"core.pager", program("pager").string()},
        {"pager.diff", program("pager-diff").string()},
        {"pager.status", program("pager-status").string()},
        {"core.editor", program("editor").string()},
        {"sequence.editor", program("sequence-editor").string()},
        {"core.sshCommand", program("ssh-command").string()},
        {"core.askPass", program("askpass").string()},
        {"core.gitProxy", program("git-proxy").string()},
        {"credential.helper", "!" + program("credential").string()},
        {"diff.external", program("diff-external").string()},
        {"diff.trap.command", program("diff-driver").string()},
        {"diff.trap.textconv", program("textconv").string()},
        {"merge.trap.driver", program("merge-driver").string()},
        {"interactive.diffFilter", program("diff-filter").string()},
        {"gpg.program", program("gpg").string()},
        {"gpg.ssh.program", program("gpg-ssh").string()},
        {"commit.gpgSign", "true"},
        {"tag.gpgSign", "true"},
        {"core.alternateRefsCommand", program("alternate-refs").string()},
        {"uploadpack.packObjectsHook", program("pack-objects").string()},
        {"remote.origin.uploadpack", program("upload-pack").string()},
        {"remote.origin.receivepack", program("receive-pack").string()},
        {"gc.auto", "1"},
        {"gc.autoPackLimit", "1"},
        {"maintenance.auto", "true"},
        {"submodule.recurse", "true"},
        {"protocol.allow", "always"},
        {"protocol.ext.allow", "always"}};
    for (const auto& [key, value] : settings) sandbox.git_ok(root, {"config", key, value});
    // The trap drivers act only on paths whose attributes name them. info/attributes outranks the
    // .gitattributes files and lies outside the work tree, so this line adds no change that git
    // status would show. The old text is kept in front.
    std::string attributes = read_file(git_dir / "info" / "attributes");
    write_file(git_dir / "info" / "attributes", attributes + "* diff=trap merge=trap\n");
}

// Defines the three filter commands and applies them to all paths. Where process is set git uses
// it instead of clean and smudge, so with all three defined the process sentinel is the one to
// expect; arm_filter defines a single kind. The attribute line adds to the one from arm, as filter
// is a separate attribute from diff and merge.
void BoobyTrap::arm_filters(const GitSandbox& sandbox, const fs::path& root) const {
    fs::path git_dir = root / ".git";
    sandbox.git_ok(root, {"config", "filter.trap.clean", program("filter-clean").string()});
    sandbox.git_ok(root, {"config", "filter.trap.smudge", program("filter-smudge").string()});
    sandbox.git_ok(root, {"config", "filter.trap.process", program("filter-process").string()});
    std::string attributes = read_file(git_dir / "info" / "attributes");
    write_file(git_dir / "info" / "attributes", attributes + "* filter=trap\n");
}

// Writes the definition only and no attribute line, so the filter stays idle until some attributes
// file says filter=trap. The scripts are the ones arm_filters uses, hence the same sentinels.
void BoobyTrap::arm_filter(const GitSandbox& sandbox, const fs::path& root, Filter kind) const {
    const char* name = kind == Filter::clean ? "clean" : kind == Filter::smudge ? "smudge" : "process";
    sandbox.git_ok(root, {"config", std::string("filter.trap.") + name, program(std::string("filter-") + name).string()});
}

// Appends the section as text without running git, so the config may be any file, even one that
// does not exist yet. The sentinels are called filter-named-clean and so on whatever the filter is
// called, so two named filters are not told apart.
void BoobyTrap::arm_named_filter(const fs::path& config, const fs::path& root, const std::string& name) const {
    std::string quoted;  // a subsection name is quoted, its quotes and backslashes escaped
    for (char c : name) {
        // The name a"b becomes [filter "a\"b"] here, while the attribute line below takes it as
        // given.
        if (c == '"' || c == '\\') quoted.push_back('\\');
        quoted.push_back(c);
    }
    std::string section = "[filter \"" + quoted + "\"]\n";
    for (const char* kind : {"clean", "smudge", "process"})
        section += std::string("\t") + kind + " = " + program(std::string("filter-named-") + kind).string() + "\n";
    std::string before = fs::exists(config) ? read_file(config) : std::string();
    write_file(config, before + section);
    fs::path attributes = root / ".git" / "info" / "attributes";
    std::string given = fs::exists(attributes) ? read_file(attributes) : std::string();
    write_file(attributes, given + "* filter=" + name + "\n");
}

// Adds sections d0 to d(count-1), so a count of 3 gives d0, d1 and d2; zero leaves the text as it
// was. No attribute is written for them: they only lengthen the list of defined filters. The file
// is written once, at the end.
void BoobyTrap::flood_filter_names(const fs::path& config, int count) {
    std::string sections = fs::exists(config) ? read_file(config) : std::string();
    for (int i = 0; i < count; ++i) sections += "[filter \"d" + std::to_string(i) + "\"]\n\tsmudge = false\n";
    write_file(config, sections);
}

// Directory order is unspecified, so the names are sorted to make comparisons stable. A sentinel
// folder that cannot be opened gives an empty list, the same as no trap gone off. Trace files that
// git itself writes turn up here too, as "trace-" and the variable's name.
std::vector<std::string> BoobyTrap::sprung() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(sentinels(), ec))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Changes the environment of the whole process, so child processes inherit it until this object is
// destroyed; no other thread should read or change the environment meanwhile. The files are
// written before the first variable is set, so a failed write throws with the environment still as
// it was.
PollutedEnvironment::PollutedEnvironment(const BoobyTrap& trap) : decoys_(trap.folder() / "decoys") {
    // Stays empty on purpose: the decoy paths below are named in variables but not created, so
    // anything that appears here was put there by a program that followed one.
    fs::create_directories(decoys_);
    fs::path exec_path = trap.folder() / "exec-path";
    for (const char* name : kFakeSubcommands)
        write_file(exec_path / name, touch_script(trap.sentinels() / (std::string("exec-") + name)),
                   fs::perms::owner_all);
    trap.install_hooks(trap.folder() / "env-hooks", "env-hooks");
    fs::path attributes = trap.folder() / "env-attributes";
    write_file(attributes, "* filter=envtrap diff=envtrap merge=envtrap\n");

    // Configuration handed down in both forms git reads from the environment.
    const std::pair<std::string, std::string> parameters[] = {
        {"core.hooksPath", (trap.folder() / "env-hooks").string()},
        {"core.fsmonitor", trap.program("env-params-fsmonitor").string()},
        {"core.attributesFile", attributes.string()},
        {"filter.envtrap.clean", trap.program("env-params-filter-clean").string()},
        {"filter.envtrap.smudge", trap.program("env-params-filter-smudge").string()},
        {"filter.envtrap.process", trap.program("env-params-filter-process").string()},
        {"diff.external", trap.program("env-params-diff-external").string()},
        {"diff.envtrap.textconv", trap.program("env-params-textconv").string()},
        {"merge.envtrap.driver", trap.program("env-params-merge-driver").string()},
        {"core.pager", trap.program("env-params-pager").string()},
        {"credential.helper", "!" + trap.program("env-params-credential").string()},
        {"core.alternateRefsCommand", trap.program("env-params-alternate-refs").string()},
        {"protocol.allow", "always"}};
    // Builds the form 'key'='value' with a space between pairs, such as
    // 'core.hooksPath'='/t/env-hooks' 'protocol.allow'='always'. Nothing is escaped, so neither
    // keys nor values may hold a single quote.
    std::string config_parameters;
    for (const auto& [key, value] : parameters) {
        if (!config_parameters.empty()) config_parameters += ' ';
        config_parameters += "'" + key + "'='" + value + "'";
    }
    // Mostly the same settings by the second route, with env-count- in place of env-params- in the
    // script names, so a sentinel tells which of the two git obeyed.
    const std::pair<std::string, std::string> counted[] = {
        {"core.hooksPath", (trap.folder() / "env-hooks").string()},
        {"core.fsmonitor", trap.program("env-count-fsmonitor").string()},
        {"core.attributesFile", attributes.string()},
        {"filter.envtrap.clean", trap.program("env-count-filter-clean").string()},
        {"filter.envtrap.process", trap.program("env-count-filter-process").string()},
        {"diff.external", trap.program("env-count-diff-external").string()},
        {"diff.envtrap.command", trap.program("env-count-diff-driver").string()},
        {"core.editor", trap.program("env-count-editor").string()},
        {"core.sshCommand", trap.program("env-count-ssh-command").string()}};

    // What "git config" alone would read: a filter no attribute names, so a listing of the
    // filters and drivers defined is not empty, yet holds none of the repository's.
    const fs::path git_config = trap.folder() / "env-git-config";
    write_file(git_config, "[filter \"elsewhere\"]\n\tclean = " + trap.program("env-git-config-filter").string() +
                               "\n");

    std::vector<std::pair<std::string, std::string>> values = {
        {"GIT_CONFIG", git_config.string()},
        {"GIT_DIR", (decoys_ / "git-dir").string()},
        {"GIT_WORK_TREE", (decoys_ / "work-tree").string()},
        {"GIT_INDEX_FILE", (decoys_ / "index").string()},
        {"GIT_COMMON_DIR", (decoys_ / "common-dir").string()},
        {"GIT_OBJECT_DIRECTORY", (decoys_ / "objects").string()},
        {"GIT_ALTERNATE_OBJECT_DIRECTORIES", (decoys_ / "alternates").string()},
        {"GIT_NAMESPACE", "decoy"},
        {"GIT_EXEC_PATH", exec_path.string()},
        {"GIT_CONFIG_PARAMETERS", config_parameters},
        {"GIT_CONFIG_COUNT", std::to_string(std::size(counted))},
        {"GIT_EXTERNAL_DIFF", trap.program("env-external-diff").string()},
        {"GIT_ASKPASS", trap.program("env-askpass").string()},
        {"SSH_ASKPASS", trap.program("env-ssh-askpass").string()},
        {"GIT_SSH", trap.program("env-ssh").string()},
        {"GIT_SSH_COMMAND", trap.program("env-ssh-command").string()},
        {"GIT_PROXY_COMMAND", trap.program("env-proxy-command").string()},
        {"GIT_PAGER", trap.program("env-pager").string()},
        {"PAGER", trap.program("env-plain-pager").string()},
        {"GIT_EDITOR", trap.program("env-editor").string()},
        {"GIT_SEQUENCE_EDITOR", trap.program("env-sequence-editor").string()},
        {"EDITOR", trap.program("env-plain-editor").string()},
        {"VISUAL", trap.program("env-visual").string()}};
    // Git reads the pairs numbered from 0 up to GIT_CONFIG_COUNT and fails if one is missing. The
    // count comes from the same array, so the nine entries give 9 and the numbers 0 to 8.
    for (size_t i = 0; i < std::size(counted); ++i) {
        values.emplace_back("GIT_CONFIG_KEY_" + std::to_string(i), counted[i].first);
        values.emplace_back("GIT_CONFIG_VALUE_" + std::to_string(i), counted[i].second);
    }
    for (const char* name : kTraceVariables)
        values.emplace_back(name, (trap.sentinels() / (std::string("trace-") + name)).string());
    // The old value is copied before setenv, which may invalidate the pointer from getenv. An
    // unset variable is kept as nullopt, apart from one set to an empty text, so that the
    // destructor can unset the first and restore the second.
    for (const auto& [name, value] : values) {
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
}

// Each object puts back what it found, so nested ones must be destroyed innermost first, as scopes
// do.
PollutedEnvironment::~PollutedEnvironment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
        else ::unsetenv(it->first.c_str());
    }
}

// One entry directly in the folder is enough, since anything deeper needs a parent there. A folder
// that cannot be opened counts as untouched.
bool PollutedEnvironment::decoys_touched() const {
    std::error_code ec;
    return fs::directory_iterator(decoys_, ec) != fs::directory_iterator();
}

// The views point at literals and stay valid. "unknown" is reached only by a value that is none of
// the enumerators.
std::string_view fifo_spot_name(FifoSpot spot) {
    switch (spot) {
        case FifoSpot::gitignore: return "gitignore";
        case FifoSpot::gitattributes: return "gitattributes";
        case FifoSpot::info_exclude: return "info_exclude";
        case FifoSpot::config_include: return "config_include";
        case FifoSpot::alternates: return "alternates";
        case FifoSpot::head: return "head";
    }
    return "unknown";
}

// Puts a fifo where git expects a plain file: opening it to read blocks until someone opens it to
// write, so a git that reads the spot hangs. In a linked worktree the exclude, alternates and
// config spots lie in the common dir, while HEAD is the worktree's own.
PlantedFifo::PlantedFifo(const fs::path& work_tree, const fs::path& git_dir, FifoSpot spot) {
    fs::path common = common_dir_of(git_dir);
    switch (spot) {
        case FifoSpot::gitignore: fifo_ = work_tree / ".gitignore"; break;
        case FifoSpot::gitattributes: fifo_ = work_tree / ".gitattributes"; break;
        case FifoSpot::info_exclude: fifo_ = common / "info" / "exclude"; break;
        case FifoSpot::alternates: fifo_ = common / "objects" / "info" / "alternates"; break;
        case FifoSpot::head: fifo_ = git_dir / "HEAD"; break;
        // Git has no reason to read this file by itself, so the config gets an include that points
        // to it. The whole earlier config is kept for the destructor; for the other spots config_
        // stays empty and no config is touched.
        case FifoSpot::config_include:
            fifo_ = common / "included-config";
            config_path_ = common / "config";
            config_ = read_file(config_path_);
            write_file(config_path_, *config_ + "[include]\n\tpath = " + fifo_.string() + "\n");
            break;
    }
    fs::create_directories(fifo_.parent_path());
    std::error_code ec;
    // symlink_status does not follow links, so only a real regular file is saved and removed.
    // Anything else already there is left alone, and mkfifo then fails because the path exists.
    // The check also keeps read_file from blocking on a fifo.
    if (fs::is_regular_file(fs::symlink_status(fifo_, ec))) {
        // Held in memory: a backup file beside it would be one more file for git to see.
        original_ = read_file(fifo_);
        fs::remove(fifo_);
    }
    if (::mkfifo(fifo_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed at " + fifo_.string());
}

PlantedFifo::~PlantedFifo() {
    std::error_code ec;
    // The fifo has to go first: opening it to write the old content would wait for a reader.
    fs::remove(fifo_, ec);
    // A destructor is noexcept by default, so an exception from write_file that got out would end
    // the test process.
    try {
        if (original_) write_file(fifo_, *original_);
        if (config_) write_file(config_path_, *config_);
    } catch (const std::exception&) {
        // The sandbox goes away with the test; a failed restore only shows there.
    }
}

}  // namespace support
