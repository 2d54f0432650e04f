#pragma once
// Window-label patterns: a pattern matches the whole label, case-sensitively; "*" matches
// any run of characters (the empty run too), "?" exactly one byte, everything else itself.
// Patterns are compiled once, never per call.

#include "zorva/base/result.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace app_context {

class GlobPattern {
public:
    // Refuses the characters that richer glob dialects give a meaning ("[", "]", "{", "}",
    // "\\"), so a pattern never silently means less than its author thought.
    [[nodiscard]] static base::Result<GlobPattern> compile(std::string_view pattern);

    bool matches(std::string_view text) const;
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

}  // namespace app_context
