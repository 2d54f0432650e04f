#pragma once
// Which of the shell's built-in plug-in commands a page may invoke, and from which windows.
// Built once at start-up from constants; afterwards only read.

#include "zorva/app_context/glob.hpp"
#include "zorva/base/result.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app_context {

// Local: the calling page is one of the application's own. Remote: the page's address
// must match `url_pattern`.
struct ExecutionContext {
    enum class Kind { local, remote } kind = Kind::local;
    std::optional<GlobPattern> url_pattern;
};

struct AccessEntry {
    ExecutionContext context;
    std::vector<GlobPattern> windows;
    std::vector<GlobPattern> webviews;
    std::optional<std::uint64_t> scope_id;
};

struct CommandScope {
    std::vector<std::string> allow;
    std::vector<std::string> deny;
};

using AccessMap = std::map<std::string, std::vector<AccessEntry>, std::less<>>;

struct AccessControlTable {
    AccessMap allowed_commands;
    AccessMap denied_commands;
    std::map<std::uint64_t, CommandScope> command_scopes;
    std::map<std::uint64_t, CommandScope> global_scopes;
    bool app_commands_in_table = false;
};

// The calling page: one of the application's own pages, or a remote address.
struct CallOrigin {
    bool is_app = true;
    std::string url;  // for remote pages

    static CallOrigin app() { return {true, {}}; }
    static CallOrigin remote(std::string url) { return {false, std::move(url)}; }
};

// The 93 granted built-in command keys ("plugin:<plug-in>|<command>"), ascending.
const std::vector<std::string_view>& granted_command_keys();

// Builds the table; a window pattern that does not compile is returned as the error.
[[nodiscard]] base::Result<AccessControlTable> build_access_control_table(
    const std::vector<std::string_view>& window_patterns = {"main", "mcp-human_*"});

// "Command <key> not allowed by ACL"
std::string acl_rejection(std::string_view command_key);

class AccessAuthority {
public:
    explicit AccessAuthority(AccessControlTable table) : table_(std::move(table)) {}

    const AccessControlTable& table() const { return table_; }

    // The entries that admit a built-in command (key "plugin:<name>|<command>"); empty
    // when the call is refused.
    std::vector<const AccessEntry*> resolve(std::string_view command_key, std::string_view window_label,
                                            std::string_view webview_label, const CallOrigin& origin) const;

    // The decision for any command a page sends. The program's own commands from its own
    // pages pass without the table (their window rules are their own); everything else
    // must be admitted by it. The error is the rejection text the page receives.
    [[nodiscard]] base::Result<void> check(std::string_view command_key, std::string_view window_label,
                                           std::string_view webview_label, const CallOrigin& origin) const;

    // Shorthand for a window whose one webview bears the window's label.
    [[nodiscard]] base::Result<void> check(std::string_view command_key, std::string_view window_label,
                                           bool origin_is_app) const {
        return check(command_key, window_label, window_label,
                     origin_is_app ? CallOrigin::app() : CallOrigin::remote({}));
    }

private:
    AccessControlTable table_;
};

}  // namespace app_context
