/*
 * Parses and prints semantic versions, refusing text that departs from the grammar.
 * parse_semantic_version works from left to right on a shrinking view: number takes one numeric
 * part off its front, while identifiers checks a pre-release or build part already cut out for it.
 * The order is fixed: three numbers, the pre-release up to the first plus, then the build
 * metadata, and anything left over is an error.
 */
#include "zorva/app_context/semver.hpp"

#include <fmt/format.h>

#include <charconv>

namespace app_context {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Returns the value of the leading digits and removes them from rest, which stays untouched on
// failure: "12.3" gives 12 and leaves ".3". A lone "0" is fine, "01" is not.
base::Result<std::uint64_t> number(std::string_view& rest, std::string_view what) {
    std::size_t n = 0;
    while (n < rest.size() && is_digit(rest[n])) ++n;
    if (n == 0)
        return base::fail(rest.empty() ? fmt::format("unexpected end of input while parsing {} version number", what)
                                       : fmt::format("unexpected character '{}' while parsing {} version number",
                                                     rest[0], what));
    if (n > 1 && rest[0] == '0') return base::fail(fmt::format("invalid leading zero in {} version number", what));
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + n, value);
    // The range holds digits only, so the one possible failure is a value too large for 64 bits.
    if (ec != std::errc()) return base::fail(fmt::format("value of {} version number exceeds u64::MAX", what));
    rest.remove_prefix(n);
    return value;
}

// Dot-separated identifiers; numeric ones of a pre-release must not start with 0.
base::Result<std::string> identifiers(std::string_view text, bool pre_release) {
    std::string_view what = pre_release ? "pre-release" : "build metadata";
    std::size_t start = 0;
    while (true) {
        std::size_t end = text.find('.', start);
        std::string_view id = text.substr(start, end == std::string_view::npos ? end : end - start);
        // Catches an empty text, a doubled dot and a trailing dot alike: after "a." the next
        // segment starts at the end and is empty.
        if (id.empty()) return base::fail(fmt::format("empty identifier segment in {}", what));
        bool numeric = true;
        for (char c : id) {
            if (!is_ident_char(c)) return base::fail(fmt::format("unexpected character '{}' in {}", c, what));
            numeric = numeric && is_digit(c);
        }
        // "rc.01" is refused, while "01a", which is not all digits, and the build metadata "001"
        // pass.
        if (pre_release && numeric && id.size() > 1 && id[0] == '0')
            return base::fail(fmt::format("invalid leading zero in {} identifier", what));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return std::string(text);
}

}  // namespace

base::Result<SemanticVersion> parse_semantic_version(std::string_view text) {
    if (text.empty()) return base::fail(std::string("empty string, expected a semver version"));
    std::string_view rest = text;
    SemanticVersion v;
    v.major = TRY(number(rest, "major"));
    if (rest.empty() || rest[0] != '.')
        return base::fail(rest.empty() ? std::string("unexpected end of input while parsing major version number")
                                       : fmt::format("unexpected character '{}' after major version number", rest[0]));
    rest.remove_prefix(1);
    v.minor = TRY(number(rest, "minor"));
    if (rest.empty() || rest[0] != '.')
        return base::fail(rest.empty() ? std::string("unexpected end of input while parsing minor version number")
                                       : fmt::format("unexpected character '{}' after minor version number", rest[0]));
    rest.remove_prefix(1);
    v.patch = TRY(number(rest, "patch"));
    if (!rest.empty() && rest[0] == '-') {
        // The pre-release ends at the plus, but may itself contain hyphens. In "-rc.1+5" the plus
        // is at 5, so the four characters "rc.1" are checked and rest becomes "+5".
        std::size_t plus = rest.find('+');
        v.pre_release = TRY(identifiers(rest.substr(1, plus == std::string_view::npos ? plus : plus - 1), true));
        rest = plus == std::string_view::npos ? std::string_view() : rest.substr(plus);
    }
    // In "1.0.0+a-b" rest starts with the plus, so the later hyphen belongs to the build metadata
    // and no pre-release is read.
    if (!rest.empty() && rest[0] == '+') {
        v.build_metadata = TRY(identifiers(rest.substr(1), false));
        rest = {};
    }
    if (!rest.empty()) return base::fail(fmt::format("unexpected character '{}' after patch version number", rest[0]));
    return v;
}

// A parsed version prints as the text it came from, since leading zeros and empty parts were
// refused.
std::string SemanticVersion::to_string() const {
    std::string out = fmt::format("{}.{}.{}", major, minor, patch);
    if (!pre_release.empty()) out += "-" + pre_release;
    if (!build_metadata.empty()) out += "+" + build_metadata;
    return out;
}

}  // namespace app_context
