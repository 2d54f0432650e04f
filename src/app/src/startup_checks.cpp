/*
 * Prepares git's environment settings and judges the process's start-up inputs: the argument list
 * and a thread-count override. The git step reads GIT_CONFIG_COUNT, walks the environment for a
 * live core.longpaths key, and appends one entry when there is none. It writes the process
 * environment with setenv, so it has to run before other threads read or change that environment.
 * The argument and thread-count checks only compute a result from what they are given.
 */
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "zorva/app/startup.hpp"
#include "zorva/base/text.hpp"
#include "zorva/base/url.hpp"

extern char** environ;

namespace app {
namespace {

constexpr size_t kMaxArgumentBytes = 16384;
constexpr size_t kMaxArguments = 64;

// An unsigned 64-bit decimal with an optional leading "+"; nothing for anything else.
std::optional<uint64_t> read_count(const char* text) {
    // The null test lets callers pass getenv's result straight in; an unset variable reads as no
    // number.
    if (!text || !base::is_valid_utf8(text)) return std::nullopt;
    std::string_view digits = text;
    // One plus sign is dropped here because from_chars accepts none: "+5" gives 5, while "++5" and
    // "-5" give nothing.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    uint64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The end test refuses trailing text such as "12x"; the error test catches values above 64
    // bits.
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// The index of a "GIT_CONFIG_KEY_<i>" variable written the way git reads it (decimal,
// no leading zeros), or nothing.
std::optional<uint64_t> key_index(std::string_view name) {
    constexpr std::string_view prefix = "GIT_CONFIG_KEY_";
    if (!name.starts_with(prefix)) return std::nullopt;
    std::string_view digits = name.substr(prefix.size());
    // "0" passes but "01" does not, so each index has exactly one spelling.
    if (digits.empty() || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
    uint64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

bool names_long_paths(std::string_view value) {
    constexpr std::string_view key = "core.longpaths";
    // Equal length is settled first, which keeps value[i] in range below.
    if (value.size() != key.size() || !base::is_valid_utf8(value)) return false;
    for (size_t i = 0; i < key.size(); ++i) {
        char c = value[i];
        // Folds ASCII letters only, independent of locale, so "Core.LongPaths" matches.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != key[i]) return false;
    }
    return true;
}

// Whether a key variable with index below `count` already names core.longpaths. Only the
// variables that exist can match, so this walks the environment, not the (possibly huge)
// range of indices.
bool long_paths_configured(uint64_t count) {
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view variable = *entry;
        size_t eq = variable.find('=');
        if (eq == std::string_view::npos) continue;
        auto index = key_index(variable.substr(0, eq));
        // With a count of 2 only indices 0 and 1 are live; a leftover GIT_CONFIG_KEY_2 is ignored.
        if (index && *index < count && names_long_paths(variable.substr(eq + 1))) return true;
    }
    return false;
}

void set_or_die(const std::string& name, const std::string& value) {
    if (::setenv(name.c_str(), value.c_str(), 1) != 0) {
        std::fprintf(stderr, "fatal: cannot set %s: %s\n", name.c_str(), std::strerror(errno));
        std::exit(101);
    }
}

// Takes 128 bits because a count of 2^64 - 1 plus one no longer fits in 64. The loop body runs at
// least once, so zero gives "0".
std::string decimal(unsigned __int128 n) {
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(n % 10)));
        n /= 10;
    } while (n != 0);
    return digits;
}

}  // namespace

// An unset or unreadable count is taken as 0. With a count of 2 this writes GIT_CONFIG_KEY_2 and
// GIT_CONFIG_VALUE_2, then raises the count to 3. A live core.longpaths key leaves everything as
// it is, whatever its value.
void ensure_git_long_paths() {
    uint64_t count = read_count(std::getenv("GIT_CONFIG_COUNT")).value_or(0);
    if (long_paths_configured(count)) return;
    std::string index = decimal(count);
    set_or_die("GIT_CONFIG_KEY_" + index, "core.longpaths");
    set_or_die("GIT_CONFIG_VALUE_" + index, "true");
    set_or_die("GIT_CONFIG_COUNT", decimal(static_cast<unsigned __int128>(count) + 1));
}

bool is_sign_in_redirect(const std::string& arg) {
    if (!base::is_valid_utf8(arg)) return false;
    auto url = base::parse_url(arg);
    if (!url) return false;
    // The query is not examined, so the redirect can carry its parameters there.
    return url->scheme() == "vorlan-zorva" && url->username().empty() && url->password().empty() &&
           !url->port().has_value() && url->has_host() && url->host() == "oauth" && url->path() == "/callback";
}

InvocationClass classify_invocation(const std::vector<std::string>& args) {
    InvocationClass result;
    size_t total = 0;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Compares against the room left, so the addition below cannot wrap.
        if (arg.size() > std::numeric_limits<size_t>::max() - total) return {true, false};
        total += arg.size();
        if (total > kMaxArgumentBytes) return {true, false};
        // The index starts at 0, so 64 arguments pass and the 65th ends the scan. Like the other
        // early returns, this drops a redirect found earlier.
        if (i >= kMaxArguments) return {true, false};
        if (i == 0 && arg == "mcp") return {true, false};
        if (is_sign_in_redirect(arg)) result.callback_launch = true;
    }
    return result;
}

// Zero stands for an unset variable; a set one can never yield it, so the two stay distinct.
base::Result<std::size_t, std::string> forced_blocking_threads(const char* value) {
    if (!value) return std::size_t{0};
    std::optional<uint64_t> count = read_count(value);
    if (!count || *count == 0 || *count > 1024)
        return base::fail(std::string("VORLAN_ZORVA_BLOCKING_THREADS must be a whole number from 1 to 1024"));
    return static_cast<std::size_t>(*count);
}

}  // namespace app
