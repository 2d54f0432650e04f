/*
 * Decides whether a relative path is selected by a list of patterns in the style of gitignore.
 * IncludeMatcher::add turns a line into a pattern with a few flags worked out in advance, and
 * match asks the patterns from the last to the first until one hits, so lines must be added in
 * file order. Simple patterns are settled by comparing strings; the others go to wildmatch, where
 * dowild steps through pattern and text and match_star calls it again for each place a star might
 * end. Comparison is by byte and case-sensitive.
 */
#include "quenox/worktree-ops/include_matcher.hpp"

#include <cstring>
#include <optional>

namespace quenox {
namespace {

// wildmatch's three answers: a failed match may still let an enclosing "*" try further,
// or tell every enclosing star that no later start can succeed.
enum class Wild { Match, NoMatch, AbortAll, AbortToStarStar };

// The pattern and text as NUL-terminated views: reading one past the end gives 0, as the
// algorithm expects of C strings.
struct Cursor {
    std::string_view s;
    size_t i = 0;
    unsigned char at(size_t k = 0) const { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; }
};

bool is_glob_special(unsigned char c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

// These tests cover plain ASCII and ignore the locale, so a byte from 0x80 upwards belongs to no
// class.
bool is_upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(unsigned char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_alpha(unsigned char c) { return is_upper(c) || is_lower(c); }
bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_print(unsigned char c) { return c >= 0x20 && c <= 0x7e; }
bool is_punct(unsigned char c) { return is_print(c) && !is_alpha(c) && !is_digit(c) && c != ' '; }

// One [:class:] test; nullopt for a name git does not know (which aborts the match).
std::optional<bool> in_class(std::string_view name, unsigned char c) {
    if (name == "alnum") return is_alpha(c) || is_digit(c);
    if (name == "alpha") return is_alpha(c);
    if (name == "blank") return c == ' ' || c == '\t';
    if (name == "cntrl") return c < 0x20 || c == 0x7f;
    if (name == "digit") return is_digit(c);
    if (name == "graph") return is_print(c) && !is_space(c);
    if (name == "lower") return is_lower(c);
    if (name == "print") return is_print(c);
    if (name == "punct") return is_punct(c);
    if (name == "space") return is_space(c);
    if (name == "upper") return is_upper(c);
    if (name == "xdigit") return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    return std::nullopt;
}

Wild dowild(std::string_view pattern, size_t pi, std::string_view text_all, size_t ti, bool pathname);

// A bracket expression at P (just past "["), tested against T_CH. On return P is at the
// closing "]".
Wild match_bracket(Cursor& p, unsigned char t_ch, bool pathname) {
    // P still stands on the "[" at entry; the byte after it is read and P moves there.
    unsigned char p_ch = p.at(1);
    ++p.i;
    if (p_ch == '^') p_ch = '!';
    const bool negated = p_ch == '!';
    if (negated) {
        ++p.i;
        p_ch = p.at();
    }
    unsigned char prev_ch = 0;
    bool matched = false;
    // The body runs before the first test for "]", so a "]" directly after the opening is a
    // member: "[]a]" matches "]" or "a". Reaching the end of the pattern means the bracket was not
    // closed, and the match is given up.
    do {
        if (p_ch == 0) return Wild::AbortAll;
        if (p_ch == '\\') {
            ++p.i;
            p_ch = p.at();
            if (p_ch == 0) return Wild::AbortAll;
            if (t_ch == p_ch) matched = true;
        } else if (p_ch == '-' && prev_ch != 0 && p.at(1) != 0 && p.at(1) != ']') {
            // A dash makes a range just when a member stands before it and something other than
            // "]" after it, so in "[a-]" it is an ordinary member. In "[a-c]" prev_ch is a and
            // p_ch becomes c, and b lies between them.
            ++p.i;
            p_ch = p.at();
            if (p_ch == '\\') {
                ++p.i;
                p_ch = p.at();
                if (p_ch == 0) return Wild::AbortAll;
            }
            if (t_ch <= p_ch && t_ch >= prev_ch) matched = true;
            p_ch = 0;  // a range cannot start another range
        } else if (p_ch == '[' && p.at(1) == ':') {
            p.i += 2;
            const size_t s = p.i;
            while ((p_ch = p.at()) != 0 && p_ch != ']') ++p.i;
            if (p_ch == 0) return Wild::AbortAll;
            // For "[:digit:]" s points at the d and the scan stops at the "]", six characters on;
            // taking off the colon leaves 5, the length of the name.
            const long len = static_cast<long>(p.i - s) - 1;
            if (len < 0 || p.s[p.i - 1] != ':') {
                // No ":]": the "[" was an ordinary member of the set.
                p.i = s - 2;
                p_ch = '[';
                if (t_ch == p_ch) matched = true;
                // In a do-while loop, continue still evaluates the condition, so P moves from the
                // "[" to the ":" and reads it as the next member.
                continue;
            }
            auto member = in_class(p.s.substr(s, static_cast<size_t>(len)), t_ch);
            if (!member) return Wild::AbortAll;
            if (*member) matched = true;
            // Clears prev_ch through the loop condition, so a dash after a class cannot form a
            // range.
            p_ch = 0;
        } else if (t_ch == p_ch) {
            matched = true;
        }
    } while (prev_ch = p_ch, ++p.i, (p_ch = p.at()) != ']');
    // The byte passes when exactly one of matched and negated holds: "[!a]" against b has matched
    // false and negated true. With pathname set, no bracket takes a "/", not even a negated one.
    if (matched == negated || (pathname && t_ch == '/')) return Wild::NoMatch;
    return Wild::Match;
}

Wild match_star(std::string_view pattern, Cursor& p, std::string_view text_all, Cursor& t, bool pathname,
                bool& resume) {
    // When resume is set, the caller goes on with its own loop and ignores the returned value.
    // Otherwise the value is final for the rest of the pattern.
    resume = false;
    bool match_slash;
    ++p.i;
    if (p.at() == '*') {
        const long prev = static_cast<long>(p.i) - 2;
        while (p.at(1) == '*') ++p.i;
        ++p.i;
        const bool at_start_or_slash = prev < 0 || pattern[static_cast<size_t>(prev)] == '/';
        if (at_start_or_slash && (p.at() == 0 || p.at() == '/' || (p.at() == '\\' && p.at(1) == '/'))) {
            // "**/" may match no folder at all: try the rest right here first.
            if (p.at() == '/' && dowild(pattern, p.i + 1, text_all, t.i, pathname) == Wild::Match)
                return Wild::Match;
            match_slash = true;
        } else {
            // Stars that do not fill a component, as in "a**b", count as a single star when
            // pathname is set.
            match_slash = !pathname;
        }
    } else {
        match_slash = !pathname;
    }
    // A star at the end takes whatever is left, unless a slash remains that it may not cross: with
    // pathname, "*" matches "ab" but not "a/b".
    if (p.at() == 0) {
        if (!match_slash && text_all.find('/', t.i) != std::string_view::npos) return Wild::NoMatch;
        return Wild::Match;
    }
    if (!match_slash && p.at() == '/') {
        // One "*" then "/": the star takes the rest of this component.
        const size_t slash = text_all.find('/', t.i);
        if (slash == std::string_view::npos) return Wild::NoMatch;
        t.i = slash;
        resume = true;  // the slash is consumed by the caller's loop
        return Wild::NoMatch;
    }
    unsigned char t_ch = t.at();
    while (true) {
        if (t_ch == 0) break;
        // A plain byte after the star lets the loop jump to the next place where that byte occurs,
        // which saves a recursive call for each start that would fail at once.
        if (!is_glob_special(p.at())) {
            // Skip ahead to the next place where the literal after the star can start.
            const unsigned char p_ch = p.at();
            while ((t_ch = t.at()) != 0 && (match_slash || t_ch != '/')) {
                if (t_ch == p_ch) break;
                ++t.i;
            }
            if (t_ch != p_ch) return Wild::NoMatch;
        }
        const Wild m = dowild(pattern, p.i, text_all, t.i, pathname);
        if (m != Wild::NoMatch) {
            // A star that may cross slashes ignores AbortToStarStar and tries the next start,
            // since that answer is meant for it. Other final answers are passed up.
            if (!match_slash || m != Wild::AbortToStarStar) return m;
        } else if (!match_slash && t_ch == '/') {
            // A single star has come to a slash it cannot cross, so later starts are pointless for
            // it, and just an enclosing "**" can still help.
            return Wild::AbortToStarStar;
        }
        ++t.i;
        t_ch = t.at();
    }
    // The text is used up, so no later start of an enclosing star can succeed either.
    return Wild::AbortAll;
}

Wild dowild(std::string_view pattern, size_t pi, std::string_view text_all, size_t ti, bool pathname) {
    Cursor p{pattern, pi};
    Cursor t{text_all, ti};
    // A continue inside the switch goes on with this loop, so pattern and text advance together by
    // one byte.
    for (; p.at() != 0; ++t.i, ++p.i) {
        unsigned char p_ch = p.at();
        const unsigned char t_ch = t.at();
        // At the end of the text just a star can still match, because it may stand for nothing:
        // "abc*" matches "abc".
        if (t_ch == 0 && p_ch != '*') return Wild::AbortAll;
        switch (p_ch) {
            case '\\':
                // The escaped byte falls through to the plain comparison, so "\*" matches a star
                // and nothing else.
                ++p.i;
                p_ch = p.at();
                [[fallthrough]];
            default:
                if (t_ch != p_ch) return Wild::NoMatch;
                continue;
            case '?':
                if (pathname && t_ch == '/') return Wild::NoMatch;
                continue;
            case '*': {
                bool resume = false;
                const Wild m = match_star(pattern, p, text_all, t, pathname, resume);
                if (resume) continue;
                return m;
            }
            case '[': {
                const Wild m = match_bracket(p, t_ch, pathname);
                if (m != Wild::Match) return m;
                continue;
            }
        }
    }
    // With the pattern used up, text left over is a plain NoMatch and no abort, so an enclosing
    // star may still try a later start.
    return t.at() != 0 ? Wild::NoMatch : Wild::Match;
}

// Git keeps trailing blanks only when escaped.
std::string_view trim_trailing_spaces(std::string_view line) {
    // Holds the start of the current run of spaces and is cleared by any other character. "a b"
    // followed by two spaces is cut at 3, not at 1. A backslash skips the character after it, so
    // an escaped space is kept.
    size_t last_space = std::string_view::npos;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == ' ') {
            if (last_space == std::string_view::npos) last_space = i;
            continue;
        }
        if (c == '\\') {
            ++i;
            if (i >= line.size()) return line;
        }
        last_space = std::string_view::npos;
    }
    return last_space == std::string_view::npos ? line : line.substr(0, last_space);
}

size_t simple_length(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && !is_glob_special(static_cast<unsigned char>(s[i]))) ++i;
    return i;
}

bool ends_in_lone_backslash(std::string_view s) {
    // Backslashes pair up from the end: an even run consists of escaped backslashes, and an odd
    // one leaves the last with nothing to escape.
    size_t n = 0;
    while (n < s.size() && s[s.size() - 1 - n] == '\\') ++n;
    return n % 2 == 1;
}

bool match_basename(std::string_view base, const IncludeMatcher::Pattern& pat) {
    const std::string_view text = pat.text;
    // The plain part spans the whole pattern, so it holds no glob character and equality is
    // enough.
    if (pat.literal_prefix == text.size()) return text == base;
    if (pat.ends_with) {
        // "*.pem" compares the last four bytes with ".pem", so "server.pem" matches, and so does
        // ".pem", because the star may be empty.
        const std::string_view suffix = text.substr(1);
        return suffix.size() <= base.size() && base.substr(base.size() - suffix.size()) == suffix;
    }
    return wildmatch(text, base, false);
}

// The pattern holds a "/" (besides a trailing one): it matches the whole relative path.
// The leading plain part is compared first and the glob sees only the rest, exactly as
// git does (this changes the meaning of a "**" right after the plain part).
bool match_pathname(std::string_view path, const IncludeMatcher::Pattern& pat) {
    std::string_view text = pat.text;
    size_t prefix = pat.literal_prefix;
    if (!text.empty() && text.front() == '/') {
        text.remove_prefix(1);
        prefix = prefix == 0 ? 0 : prefix - 1;
    }
    std::string_view name = path;
    if (prefix > 0) {
        if (prefix > name.size()) return false;
        if (text.substr(0, prefix) != name.substr(0, prefix)) return false;
        text.remove_prefix(prefix);
        name.remove_prefix(prefix);
        // The path is fully used up by the plain part. If just the pattern is used up, wildmatch
        // fails on the remaining text, so "certs/a" does not match certs/a/b.
        if (text.empty() && name.empty()) return true;
    }
    return wildmatch(text, name, true);
}

}  // namespace

bool wildmatch(std::string_view pattern, std::string_view text, bool pathname) {
    return dowild(pattern, 0, text, 0, pathname) == Wild::Match;
}

// The steps depend on each other: trailing spaces go first, then the "!", then one final "/", and
// the flags are computed from what remains. On an error nothing is stored, so the matcher stays as
// it was.
base::Result<void, std::string> IncludeMatcher::add(std::string_view line) {
    if (line.empty() || line.front() == '#') return {};
    line = trim_trailing_spaces(line);
    Pattern pat;
    if (!line.empty() && line.front() == '!') {
        pat.negated = true;
        line.remove_prefix(1);
    }
    if (!line.empty() && line.back() == '/') {
        pat.dir_only = true;
        line.remove_suffix(1);
    }
    if (ends_in_lone_backslash(line))
        return base::fail(std::string("dangling \"\\\" at the end of the pattern"));
    // Tested after the final slash is gone, so "build/" matches a folder of that name at any
    // depth, while "/build" still holds a slash and is tied to the root.
    pat.basename_only = line.find('/') == std::string_view::npos;
    pat.literal_prefix = std::min(simple_length(line), line.size());
    // Marks a star followed by plain text alone: "*.pem" qualifies, "*.p?m" does not.
    pat.ends_with = !line.empty() && line.front() == '*' && simple_length(line.substr(1)) == line.size() - 1;
    pat.text = std::string(line);
    patterns_.push_back(std::move(pat));
    return {};
}

// path is relative to the root and must not end in a slash, or the last component would be empty.
IncludeMatch IncludeMatcher::match(std::string_view path, bool is_dir) const {
    const size_t slash = path.rfind('/');
    const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // The last pattern that hits decides. With "*.pem" followed by "!ca.pem", ca.pem meets the
    // negation first and is Negated, while a.pem passes it and is Selected.
    for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
        if (it->dir_only && !is_dir) continue;
        const bool hit = it->basename_only ? match_basename(base, *it) : match_pathname(path, *it);
        if (hit) return it->negated ? IncludeMatch::Negated : IncludeMatch::Selected;
    }
    // Kept apart from Negated so that a caller can tell "no pattern hit" from "a pattern excluded
    // it".
    return IncludeMatch::None;
}

IncludeMatch IncludeMatcher::match_path_or_parents(std::string_view path, bool is_dir) const {
    // For "build/out/a.o" this asks about build, then build/out, as folders, which lets patterns
    // ending in "/" take part. The first selected parent settles it, so a "!" pattern for a file
    // beneath has no effect; a negated parent does not end the search.
    for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
        if (match(path.substr(0, slash), true) == IncludeMatch::Selected) return IncludeMatch::Selected;
    }
    return match(path, is_dir);
}

}  // namespace quenox
