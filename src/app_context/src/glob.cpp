/*
 * Compiles window-label patterns by checking and keeping their text, and matches labels by walking
 * both strings, going back to the latest star on a mismatch.
 */
#include "zorva/app_context/glob.hpp"

#include <fmt/format.h>

namespace app_context {

base::Result<GlobPattern> GlobPattern::compile(std::string_view pattern) {
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        if (c == '[' || c == ']' || c == '{' || c == '}' || c == '\\')
            return base::fail(fmt::format("Pattern syntax error near position {}: unsupported character '{}'", i, c));
    }
    GlobPattern compiled;
    compiled.text_ = std::string(pattern);
    return compiled;
}

// Iterative matching with one backtrack point: linear in practice, never exponential.
bool GlobPattern::matches(std::string_view text) const {
    std::size_t p = 0, t = 0;
    std::size_t star = std::string::npos, resume = 0;
    while (t < text.size()) {
        if (p < text_.size() && (text_[p] == '?' || (text_[p] != '*' && text_[p] == text[t]))) {
            ++p;
            ++t;
        } else if (p < text_.size() && text_[p] == '*') {
            // The star takes nothing at first. Earlier stars need no retry, as this one can absorb
            // any further bytes.
            star = p++;
            resume = t;
        } else if (star != std::string::npos) {
            // Let the star take one more byte: for "*ab" on "aab" the second "a" mismatches "b",
            // resume becomes 1, and "ab" then matches.
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < text_.size() && text_[p] == '*') ++p;
    return p == text_.size();
}

}  // namespace app_context
