#pragma once
// Gitignore-style patterns, matched the way git matches ".gitignore" lines: "!" negates, a
// leading "/" anchors at the root, a trailing "/" restricts a pattern to folders, a pattern
// without "/" matches the last component anywhere, "*", "?", bracket expressions (with
// ranges, "!"/"^" negation and [:classes:]), "**" spanning folders and "\" escapes.
// Matching is case-sensitive and byte-exact. Paths are relative to the matcher's root and
// use "/" between components.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zorva/base/result.hpp"

namespace quenox {

enum class IncludeMatch {
    None,      // no pattern matched
    Selected,  // the last matching pattern was a positive one
    Negated,   // the last matching pattern began with "!"
};

class IncludeMatcher {
public:
    // Adds one pattern line. Leading blanks are significant (as in git); trailing blanks
    // are dropped unless escaped. Comments and empty lines add nothing. A line that can
    // never match (a dangling "\" at the end, an unknown [:class:]) is refused with a reason.
    [[nodiscard]] base::Result<void, std::string> add(std::string_view line);

    // The answer for PATH itself (its parent folders are not consulted).
    [[nodiscard]] IncludeMatch match(std::string_view path, bool is_dir) const;

    // As git answers for a path: a folder on the way that a positive pattern selects
    // decides for everything below it, whatever the later patterns say.
    [[nodiscard]] IncludeMatch match_path_or_parents(std::string_view path, bool is_dir) const;

    [[nodiscard]] size_t size() const { return patterns_.size(); }

    struct Pattern {
        std::string text;        // without "!" and without the trailing "/"
        size_t literal_prefix;   // bytes before the first glob special character
        bool negated = false;
        bool dir_only = false;
        bool basename_only = false;  // no "/" inside: matches the last component
        bool ends_with = false;      // "*" followed by a plain suffix
    };

private:
    std::vector<Pattern> patterns_;
};

// Git's wildmatch. PATHNAME: "*", "?" and brackets never match "/", and "**" between
// slashes spans folders; without it every "*" may cross "/".
[[nodiscard]] bool wildmatch(std::string_view pattern, std::string_view text, bool pathname);

}  // namespace quenox
