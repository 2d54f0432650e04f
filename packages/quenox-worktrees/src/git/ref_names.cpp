/*
 * Decides which names may be used as branches and refs on git command lines, and refuses the rest
 * with an InvalidInput error that states the first rule broken. A slug is a single part without
 * slashes; validate_branch_name allows one prefix and checks both parts as slugs.
 * validate_ref_name is for names that already exist and permits any number of parts, each checked
 * by check_ref_segments.
 */
#include "quenox/git/ref_names.hpp"

#include <array>
#include <optional>

#include "text/utf8.hpp"

namespace quenox {
namespace {

using namespace std::string_view_literals;

bool ends_with_lock(std::string_view s) { return s.size() >= 5 && s.ends_with(".lock"); }

// Tests decoded characters, not bytes, so white space encoded in several bytes is seen whole.
// decode_at moves POS forward, which ends the loop.
bool any_scalar(std::string_view text, bool (*pred)(char32_t)) {
    size_t pos = 0;
    while (pos < text.size())
        if (pred(utf8::decode_at(text, pos))) return true;
    return false;
}

bool is_space_or_control(char32_t c) { return utf8::is_white_space(c) || c < 0x20 || c == 0x7F; }

// Reports the first match in LIST order, not in text order: for the slug "a:b..c" that is "..", as
// it is listed before ":".
template <size_t N>
std::optional<std::string_view> first_contained(std::string_view text,
                                                const std::array<std::string_view, N>& list) {
    for (auto seq : list)
        if (text.find(seq) != std::string_view::npos) return seq;
    return std::nullopt;
}

GitResult<void> refuse(std::string reason) {
    return base::fail(WorktreeGitError::invalid_input(std::move(reason)));
}

// "/" is refused here, so validate_branch_name must split a name before checking its parts.
constexpr std::array kSlugSequences{"/"sv, ".."sv, "@{"sv, "~"sv, "^"sv, ":"sv};
constexpr std::array kRefSequences{".."sv, "@{"sv, "~"sv, "^"sv, ":"sv, "?"sv, "*"sv, "["sv, "\\"sv};

GitResult<void> check_ref_segments(std::string_view name, const std::string& q) {
    size_t start = 0;
    while (true) {
        size_t slash = name.find('/', start);
        auto segment = name.substr(start, slash == std::string_view::npos ? name.npos : slash - start);
        // Catches a leading, doubled or trailing slash: for "a/" the second round starts at 2, the
        // end of the name, and finds an empty segment.
        if (segment.empty()) return refuse("ref name " + q + " has an empty path segment");
        if (segment.front() == '.' || segment.back() == '.')
            return refuse("ref name " + q + " has a segment starting or ending with '.'");
        if (ends_with_lock(segment)) return refuse("ref name " + q + " has a segment ending with '.lock'");
        if (slash == std::string_view::npos) return {};
        start = slash + 1;
    }
}

}  // namespace

GitResult<void> validate_branch_slug(std::string_view slug) {
    if (slug.empty()) return refuse("slug is empty");
    if (slug.front() == '-') return refuse("slug starts with '-' (would be parsed as a flag)");
    if (slug.front() == '.' || slug.back() == '.')
        return refuse("slug starts or ends with '.' (rejected by git check-ref-format)");
    if (ends_with_lock(slug)) return refuse("slug ends with '.lock' (collides with git lockfile naming)");
    if (auto seq = first_contained(slug, kSlugSequences))
        return refuse("slug contains forbidden sequence " + utf8::quoted(*seq));
    if (any_scalar(slug, utf8::is_white_space)) return refuse("slug contains whitespace");
    return {};
}

// "feat/login" is checked as "feat" and "login"; "a/b/c" is refused, and "/x" fails because its
// prefix is an empty slug.
GitResult<void> validate_branch_name(std::string_view name) {
    size_t slash = name.find('/');
    if (slash == std::string_view::npos) return validate_branch_slug(name);
    if (name.find('/', slash + 1) != std::string_view::npos)
        return refuse("branch name " + utf8::quoted(name) + " has more than one prefix segment");
    TRY(validate_branch_slug(name.substr(0, slash)));
    return validate_branch_slug(name.substr(slash + 1));
}

GitResult<void> validate_ref_name(std::string_view name) {
    if (name.empty()) return refuse("ref name is empty");
    const std::string q = utf8::quoted(name);
    if (name.front() == '-') return refuse("ref name " + q + " starts with '-' (would be parsed as a flag)");
    // git reads a lone "@" as HEAD. Within a longer name it is allowed, as in "a@b"; only "@{" is
    // refused.
    if (name == "@") return refuse("ref name is a bare '@'");
    if (any_scalar(name, is_space_or_control))
        return refuse("ref name " + q + " contains whitespace or a control character");
    if (auto seq = first_contained(name, kRefSequences))
        return refuse("ref name " + q + " contains forbidden sequence " + utf8::quoted(*seq));
    // Looks at the end of the whole name; "a.lock/b" gets past this and is refused by
    // check_ref_segments.
    if (ends_with_lock(name))
        return refuse("ref name " + q + " ends with '.lock' (collides with git lockfile naming)");
    return check_ref_segments(name, q);
}

}  // namespace quenox
