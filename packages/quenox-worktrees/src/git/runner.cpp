#include "quenox/git/runner.hpp"

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>

#include "text/utf8.hpp"

#include "zorva/base/async_process.hpp"
#include "zorva/base/git_environment.hpp"
#include "zorva/base/git_global.hpp"

namespace quenox {
namespace {

std::mutex g_git_mutex;
bool g_git_resolved = false;
std::optional<std::filesystem::path> g_git;

std::optional<std::filesystem::path> resolve_locked(std::string_view path_var) {
    g_git = base::find_executable("git", path_var);
    g_git_resolved = true;
    return g_git;
}

base::ProcessSpec git_spec(const std::filesystem::path& git, WorktreeGitCommand& command,
                           const std::vector<std::string>& overrides) {
    base::ProcessSpec spec;
    spec.program = git.string();
    spec.argv0 = "git";
    spec.cwd = command.dir;
    spec.args = {"-c", "core.quotePath=false"};
    for (const auto& setting : engine_git_settings()) spec.args.insert(spec.args.end(), {"-c", setting});
    for (const auto& setting : overrides) spec.args.insert(spec.args.end(), {"-c", setting});
    for (auto& a : command.args) spec.args.push_back(std::move(a));
    spec.env_remove = base::removed_git_variables();
    spec.env_set = {{"LANG", "C"},           {"LC_ALL", "C"},        {"GIT_TERMINAL_PROMPT", "0"},
                    {"GIT_PAGER", "cat"},    {"GIT_OPTIONAL_LOCKS", "0"}, {"GIT_CONFIG_NOSYSTEM", "1"}};
    // Rounded up, so that a deadline never fires before the time the caller gave.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(command.timeout);
    spec.timeout = std::max(ms, std::chrono::milliseconds(0));
    return spec;
}

// A child killed by a signal we did not send has no exit status; it is reported the way
// a shell shows it, 128 plus the signal number, so callers still see a failure.
uint32_t exit_status_of(const base::ProcessResult& r) {
    if (r.exit_code) return static_cast<uint32_t>(*r.exit_code);
    if (r.signal) return 128u + static_cast<uint32_t>(*r.signal);
    return 1;
}

bool is_repository_scope(std::string_view scope) { return scope == "local" || scope == "worktree"; }

// Calls VISIT with each entry of a "config --list --show-scope -z" listing: its scope, the
// entry ("key\nvalue", or "key" for a key without a value) and the entry's whole text as
// listed, both NULs included.
template <class Visit>
void for_each_listed(std::string_view listing, Visit&& visit) {
    while (!listing.empty()) {
        const std::string_view whole = listing;
        const size_t scope_end = listing.find('\0');
        if (scope_end == std::string_view::npos) break;
        const std::string_view scope = listing.substr(0, scope_end);
        listing.remove_prefix(scope_end + 1);
        const size_t entry_end = listing.find('\0');
        const std::string_view entry = listing.substr(0, entry_end);
        listing.remove_prefix(entry_end == std::string_view::npos ? listing.size() : entry_end + 1);
        visit(scope, entry, whole.substr(0, whole.size() - listing.size()));
    }
}

// What a program-naming key is set to when the repository's value is taken away and the
// user's configuration has none: nothing to run (a filter that is then not required).
std::optional<std::optional<std::string>> neutral_value(std::string_view key) {
    auto lower = [](std::string_view s) {
        std::string out(s);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    };
    const size_t first = key.find('.');
    const size_t last = key.rfind('.');
    if (first == std::string_view::npos) return std::nullopt;
    const std::string section = lower(key.substr(0, first));
    const std::string name = lower(key.substr(last + 1));
    const bool has_subsection = last > first;
    if (!has_subsection) {
        if (section == "diff" && name == "external") return std::optional<std::string>("");
        if (section == "core" && name == "sshcommand") return std::optional<std::string>("ssh");
        return std::nullopt;
    }
    if (section == "filter" && (name == "clean" || name == "smudge" || name == "process"))
        return std::optional<std::string>("");
    if (section == "filter" && name == "required") return std::optional<std::string>("false");
    if (section == "diff" && (name == "textconv" || name == "command")) return std::optional<std::string>("");
    if (section == "merge" && name == "driver") return std::optional<std::string>("");
    if (section == "remote" && name == "uploadpack") return std::optional<std::string>("git-upload-pack");
    return std::nullopt;
}

std::string setting_text(std::string_view key, const std::optional<std::string>& value) {
    if (!value) return std::string(key);  // a key without "=" reads as true
    return std::string(key) + "=" + *value;
}

}  // namespace

const std::vector<std::string>& engine_git_settings() {
    static const std::vector<std::string> settings = {
        "core.hooksPath=/dev/null", "core.fsmonitor=false", "core.pager=cat",      "core.editor=:",
        "sequence.editor=:",        "core.askPass=",        "credential.helper=",  "protocol.ext.allow=never",
        "core.alternateRefsCommand=", "gc.auto=0",          "maintenance.auto=false",
    };
    return settings;
}

std::vector<std::string> repository_program_overrides(std::string_view listing) {
    std::vector<std::string> order;  // keys the repository sets, in first-seen order
    std::map<std::string, std::optional<std::string>> user_value;
    std::map<std::string, bool> set_by_repository;
    for_each_listed(listing, [&](std::string_view scope, std::string_view entry, std::string_view) {
        const size_t nl = entry.find('\n');
        const std::string key(entry.substr(0, nl));
        std::optional<std::string> value;
        if (nl != std::string_view::npos) value = std::string(entry.substr(nl + 1));
        if (!neutral_value(key)) return;
        if (is_repository_scope(scope)) {
            if (!set_by_repository[key]) order.push_back(key);
            set_by_repository[key] = true;
        } else {
            user_value[key] = std::move(value);
        }
    });
    std::vector<std::string> out;
    for (const auto& key : order) {
        auto user = user_value.find(key);
        out.push_back(user != user_value.end() ? setting_text(key, user->second) : setting_text(key, *neutral_value(key)));
    }
    return out;
}

std::optional<std::filesystem::path> git_executable() {
    std::lock_guard lock(g_git_mutex);
    if (g_git_resolved) return g_git;
    const char* path = std::getenv("PATH");
    return resolve_locked(path ? path : "");
}

std::optional<std::filesystem::path> resolve_git_executable(std::string_view path_var) {
    std::lock_guard lock(g_git_mutex);
    return resolve_locked(path_var);
}

void scrub_inherited_git_environment() { base::remove_repository_git_variables(); }

namespace {

boost::asio::awaitable<GitResult<WorktreeGitOutput>> run_git_once(
    const std::filesystem::path& git, WorktreeGitCommand command, const std::vector<std::string>& overrides,
    std::vector<std::pair<std::string, std::string>> env = {}) {
    const uint64_t secs = static_cast<uint64_t>(std::chrono::floor<std::chrono::seconds>(command.timeout).count());
    base::ProcessSpec spec = git_spec(git, command, overrides);
    for (auto& setting : env) spec.env_set.push_back(std::move(setting));
    auto result = co_await base::async_run_process(std::move(spec));
    if (!result) co_return base::fail(git_spawn_error(IoFailure::from_errno(result.error().errno_value)));
    if (result->timed_out) co_return base::fail(WorktreeGitError::timeout(secs));
    co_return WorktreeGitOutput{std::move(result->out), std::move(result->err), exit_status_of(*result)};
}


// Whether a listing names an included file (its "include.*" and "includeIf.*" keys are
// listed like any other): what such a configuration says rests on more than its own files.
bool lists_an_include(std::string_view listing) {
    bool found = false;
    for_each_listed(listing, [&found](std::string_view, std::string_view entry, std::string_view) {
        std::string key(entry.substr(0, entry.find('\n')));
        for (char& c : key)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        found = found || key.starts_with("include.") || key.starts_with("includeif.");
    });
    return found;
}

base::KeptUnderBasis<std::string>& kept_global_entries() {
    static base::KeptUnderBasis<std::string> kept;
    return kept;
}

// The "global" entries of the listing, read once (outside any repository: GIT_DIR names
// the null device) and kept while the global configuration stands as it was. Nothing when
// they cannot be kept (the configuration includes other files, or git did not answer
// cleanly): the repository's listing then reads the global files itself.
boost::asio::awaitable<GitResult<std::optional<std::string>>> global_entries(const std::filesystem::path& git,
                                                                            const std::filesystem::path& dir,
                                                                            std::chrono::nanoseconds timeout) {
    base::KeptUnderBasis<std::string>& kept = kept_global_entries();
    std::optional<std::string> basis = base::global_git_configuration_basis(git);
    if (!basis) co_return std::optional<std::string>();
    if (auto found = kept.find(*basis)) co_return std::move(found);
    WorktreeGitCommand listing(dir);
    listing.args = {"config", "--list", "--show-scope", "-z"};
    listing.timeout = timeout;
    std::vector<std::pair<std::string, std::string>> env;
    env.emplace_back("GIT_DIR", "/dev/null");
    const std::vector<std::string> no_overrides;
    auto listed = co_await run_git_once(git, std::move(listing), no_overrides, std::move(env));
    if (!listed) co_return base::fail(std::move(listed).error());
    if (listed->status != 0 || lists_an_include(listed->stdout_bytes)) co_return std::optional<std::string>();
    std::string entries;
    for_each_listed(listed->stdout_bytes, [&entries](std::string_view scope, std::string_view, std::string_view whole) {
        if (scope == "global") entries += whole;
    });
    kept.keep(std::move(basis), entries);
    co_return std::optional<std::string>(std::move(entries));
}
}  // namespace

boost::asio::awaitable<GitResult<WorktreeGitOutput>> run_git_cli(WorktreeGitCommand command) {
    auto git = git_executable();
    if (!git) co_return base::fail(git_spawn_error(IoFailure::from_errno(ENOENT)));
    std::vector<std::string> overrides;
    if (command.guard_programs) {
        // Without the listings nothing tells which programs the repository brought, so the
        // command does not run at all when one fails to start or times out. The user's
        // global entries come first, as git lists them, then the repository's own listing,
        // which reads no global file when those entries are known.
        auto global = co_await global_entries(*git, command.dir, command.timeout);
        if (!global) co_return base::fail(std::move(global).error());
        WorktreeGitCommand listing(command.dir);
        listing.args = {"config", "--list", "--show-scope", "-z"};
        listing.timeout = command.timeout;
        std::vector<std::pair<std::string, std::string>> env;
        if (*global) env.emplace_back("GIT_CONFIG_GLOBAL", "/dev/null");
        auto listed = co_await run_git_once(*git, std::move(listing), {}, std::move(env));
        if (!listed) co_return base::fail(std::move(listed).error());
        if (listed->status == 0)
            overrides = repository_program_overrides(global->value_or(std::string()) + listed->stdout_bytes);
    }
    co_return co_await run_git_once(*git, std::move(command), overrides);
}

boost::asio::awaitable<GitResult<std::string>> run_git_checked(WorktreeGitCommand command) {
    auto output = co_await run_git_cli(std::move(command));
    if (!output) co_return base::fail(std::move(output).error());
    if (output->status != 0)
        co_return base::fail(
            WorktreeGitError::non_zero(static_cast<int32_t>(output->status), summarize_stderr(output->stderr_bytes)));
    co_return std::move(output->stdout_bytes);
}

std::string trimmed_output_text(std::string_view bytes) { return std::string(utf8::trim(utf8::lossy(bytes))); }

std::string summarize_stderr(std::string_view bytes) {
    std::string text = trimmed_output_text(bytes);
    size_t pos = 0;
    for (size_t count = 0; pos < text.size(); ++count) {
        if (count == 512) return text.substr(0, pos) + "\u2026";
        utf8::decode_at(text, pos);
    }
    return text;
}

}  // namespace quenox
