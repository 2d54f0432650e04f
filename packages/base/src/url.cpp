/*
 * Parses URLs into a Url, writes them back as text, and converts percent-encoded and
 * form-urlencoded data. parse_url checks and cleans the input and hands it to UrlParser, a state
 * machine that run() drives byte by byte; its handlers fill the Url's fields directly, passing
 * collected text through parse_host or the encoders. Components are stored already encoded, so
 * href(), path() and origin() merely join them. A base Url is borrowed by pointer for the length
 * of the parse. Failures travel back as error texts through Result.
 */
#include "zorva/base/url.hpp"

#include "zorva/base/text.hpp"

#include <fmt/format.h>

#include <array>
#include <cstddef>

namespace base {

namespace {

// ---------------------------------------------------------------- character classes

bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// The class tests take int so that the parser's end marker, -1, can be passed in; it belongs to no
// class.
bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(int c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_ascii_alnum(int c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
// The caller must have checked the character first: anything but a hex digit gives a meaningless
// number.
int hex_value(int c) {
    if (is_ascii_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// Bytes outside 0x20..0x7E are encoded whatever the set; the switch decides for the printable
// ones. '%' is listed for Component and FormUrlencoded only, so under the other sets an existing
// escape such as %20 passes through unchanged.
bool in_encode_set(unsigned char b, EncodeSet set) {
    if (b < 0x20 || b > 0x7E) return true;
    auto any_of = [b](std::string_view chars) { return chars.find(static_cast<char>(b)) != chars.npos; };
    switch (set) {
        case EncodeSet::C0Control: return false;
        case EncodeSet::Fragment: return any_of(" \"<>`");
        case EncodeSet::Query: return any_of(" \"#<>");
        case EncodeSet::SpecialQuery: return any_of(" \"#<>'");
        case EncodeSet::Path: return any_of(" \"#<>?^`{}");
        case EncodeSet::Userinfo: return any_of(" \"#<>?^`{}/:;=@[\\]|");
        case EncodeSet::Component: return any_of(" \"#<>?^`{}/:;=@[\\]|$%&+,");
        case EncodeSet::FormUrlencoded: return any_of(" \"#<>?^`{}/:;=@[\\]|$%&+,!'()~");
    }
    return true;
}

void append_encoded(std::string& out, unsigned char b, EncodeSet set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    if (!in_encode_set(b, set)) {
        out.push_back(static_cast<char>(b));
        return;
    }
    out.push_back('%');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
}

// '%' is permitted here, so escapes in an opaque host survive.
bool is_forbidden_host_char(unsigned char c) {
    return c == 0 || c == '\t' || c == '\n' || c == '\r' ||
           std::string_view(" #/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos;
}
// '%' is refused because this test runs after decoding: "a%2541" has become "a%41" by then, which
// must not pass for another escape.
bool is_forbidden_domain_char(unsigned char c) {
    return is_forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// port() drops a port equal to this value. "file" has no default port, which is why
// is_special_scheme has to name it separately.
std::optional<uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
    return scheme == "file" || default_port(scheme).has_value();
}

// ---------------------------------------------------------------- Windows drive letters
// The file scheme keeps "C:" segments at the root; the parser must know them to avoid
// popping or prefixing them.

bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
// The form found in a parsed file path, since path() rewrites "C|" to "C:" when it stores the
// first segment.
bool is_normalized_windows_drive_letter(std::string_view s) {
    return is_windows_drive_letter(s) && s[1] == ':';
}
// The pair must be a whole segment: "C:" and "C:/x" match, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
    if (s.size() == 2) return true;
    const char c = s[2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool equals_ascii_ci(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}
// Segments reach these tests still encoded, so escaped dots are matched as text, in either letter
// case.
bool is_single_dot(std::string_view s) { return s == "." || equals_ascii_ci(s, "%2e"); }
bool is_double_dot(std::string_view s) {
    return s == ".." || equals_ascii_ci(s, ".%2e") || equals_ascii_ci(s, "%2e.") ||
           equals_ascii_ci(s, "%2e%2e");
}

// ---------------------------------------------------------------- hosts

std::vector<std::string_view> split_dots(std::string_view s) {
    // There is at least one part, so callers may use back() at once: "" gives one empty part, and
    // "a." gives "a" and "".
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        const size_t dot = s.find('.', start);
        if (dot == s.npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, dot - start));
        start = dot + 1;
    }
}

// An IPv4 part: decimal, "0x" hex or leading-zero octal. Values are saturated just past
// 2^32, which is enough for the range checks that follow.
std::optional<uint64_t> parse_ipv4_number(std::string_view part) {
    // Only the whole part may not be empty. "0x" loses its prefix and yields 0, and a lone "0"
    // stays decimal.
    if (part.empty()) return std::nullopt;
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        part.remove_prefix(2);
        radix = 16;
    } else if (part.size() >= 2 && part[0] == '0') {
        part.remove_prefix(1);
        radix = 8;
    }
    uint64_t value = 0;
    for (char c : part) {
        const bool ok = radix == 16 ? is_ascii_hex(c) : radix == 10 ? is_ascii_digit(c)
                                                                     : (c >= '0' && c <= '7');
        if (!ok) return std::nullopt;
        value = value * static_cast<uint64_t>(radix) + static_cast<uint64_t>(hex_value(c));
        // Keeps the multiplication from overflowing however long the part is: 2^33 * 16 + 15 fits
        // easily in 64 bits, and 2^33 is beyond the largest limit in parse_ipv4.
        if (value > (uint64_t{1} << 33)) value = uint64_t{1} << 33;
    }
    return value;
}

bool ends_in_a_number(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    bool all_digits = !last.empty();
    for (char c : last) all_digits = all_digits && is_ascii_digit(c);
    return all_digits || parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return fail(fmt::format("IPv4 address \"{}\" has too many parts", domain));
    std::vector<uint64_t> numbers;
    for (auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return fail(fmt::format("IPv4 address \"{}\" has a part that is not a number", domain));
        numbers.push_back(*n);
    }
    for (size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return fail(fmt::format("IPv4 address \"{}\" is out of range", domain));
    // The last number fills the bytes the earlier ones leave, 5 - n of them for n numbers. "1.2.3"
    // has three numbers, so its last may go up to 2^16 - 1. The subtraction relies on the check
    // for more than four parts above.
    const uint64_t limit = uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return fail(fmt::format("IPv4 address \"{}\" is out of range", domain));
    uint64_t address = numbers.back();
    // For "127.1" this adds 127 << 24 to 1, giving 127.0.0.1. The limit above keeps the last
    // number clear of the bytes added here.
    for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return fmt::format("{}.{}.{}.{}", (address >> 24) & 0xFF, (address >> 16) & 0xFF,
                       (address >> 8) & 0xFF, address & 0xFF);
}

using Ipv6 = std::array<uint16_t, 8>;

// Reads the dotted-quad tail of an IPv6 address ("::ffff:1.2.3.4") into two pieces.
bool parse_ipv6_ipv4_tail(std::string_view in, size_t& p, Ipv6& address, size_t& piece) {
    // The tail fills two pieces, so piece 6 is the last place where it can start.
    if (piece > 6) return false;
    int numbers_seen = 0;
    while (p < in.size()) {
        if (numbers_seen > 0) {
            if (in[p] != '.' || numbers_seen >= 4) return false;
            ++p;
        }
        if (p >= in.size() || !is_ascii_digit(in[p])) return false;
        // -1 means "no digit yet", which lets a lone "0" through while "01" is refused at its
        // second digit.
        int value = -1;
        while (p < in.size() && is_ascii_digit(in[p])) {
            const int digit = in[p] - '0';
            if (value == 0) return false;  // no leading zeros
            value = value < 0 ? digit : value * 10 + digit;
            if (value > 255) return false;
            ++p;
        }
        // Two numbers share a piece: 192 and then 168 give 0xC0 * 0x100 + 0xA8 = 0xC0A8. That is
        // why piece moves on after the second and fourth numbers.
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + value);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
    }
    return numbers_seen == 4;
}

// Takes the text without its brackets. Pieces are filled in from the left while compress notes
// where "::" stood; at the end, those read after it are moved to the right.
std::optional<Ipv6> parse_ipv6(std::string_view in) {
    Ipv6 address{};
    size_t piece = 0;
    std::optional<size_t> compress;
    size_t p = 0;
    // Gives -1 past the end, so the lookahead below needs no bounds tests.
    auto at = [&](size_t i) { return i < in.size() ? static_cast<int>(in[i]) : -1; };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        // compress is the index of the first piece after the gap. The piece passed over by ++
        // stays zero, so "::" stands for at least one zero piece.
        compress = ++piece;
    }
    while (at(p) != -1) {
        if (piece == 8) return std::nullopt;
        if (at(p) == ':') {
            if (compress) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        size_t length = 0;
        while (length < 4 && is_ascii_hex(at(p))) {
            value = value * 0x10 + static_cast<unsigned>(hex_value(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return std::nullopt;
            // The digits just read were the first decimal number of a dotted tail, not a hex
            // piece, so go back and let the tail parser read them again.
            p -= length;
            if (!parse_ipv6_ipv4_tail(in, p, address, piece)) return std::nullopt;
            break;
        }
        if (at(p) == ':') {
            ++p;
            // A single ':' must be followed by something, so "1:2:" is refused. In "1::" the
            // second ':' follows, and the top of the loop handles it.
            if (at(p) == -1) return std::nullopt;
        } else if (at(p) != -1) {
            return std::nullopt;
        }
        address[piece++] = static_cast<uint16_t>(value);
    }
    if (compress) {
        // Moves the pieces after the gap to the end, last one first. "1::2" arrives with compress
        // 2 and piece 3, so there is one swap: address[7] takes the 2 and address[2] takes the 0.
        size_t swaps = piece - *compress;
        size_t index = 7;
        while (index != 0 && swaps > 0) {
            std::swap(address[index], address[*compress + swaps - 1]);
            --index;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

std::string serialize_ipv6(const Ipv6& address) {
    // Compress the first longest run of two or more zero pieces.
    std::optional<size_t> compress;
    size_t best = 1;
    for (size_t i = 0; i < 8;) {
        size_t run = 0;
        while (i + run < 8 && address[i + run] == 0) ++run;
        if (run > best) {
            best = run;
            compress = i;
        }
        i += run ? run : 1;
    }
    std::string out = "[";
    bool ignore_zero = false;
    for (size_t i = 0; i < 8; ++i) {
        if (ignore_zero && address[i] == 0) continue;
        ignore_zero = false;
        // A piece before the run has already written its own ':', so one more completes the "::";
        // a run at index 0 must write both. The pieces 1,0,0,0,0,0,0,2 give "[1::2]".
        if (compress == i) {
            out += i == 0 ? "::" : ":";
            ignore_zero = true;
            continue;
        }
        out += fmt::format("{:x}", address[i]);
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

// For schemes that are not special: no decoding, no case folding and no IPv4 reading. An empty
// host is accepted.
Result<std::string> parse_opaque_host(std::string_view input) {
    for (unsigned char c : input)
        if (is_forbidden_host_char(c)) return fail(fmt::format("host \"{}\" has a forbidden character", input));
    return percent_encode(input, EncodeSet::C0Control);
}

// Brackets are tested first, so IPv6 works for opaque hosts too. Other names of special schemes
// are decoded before they are checked, so that an escaped delimiter such as %2F is still caught as
// a forbidden character. "EX%41MPLE.com" comes out as "example.com".
Result<std::string> parse_host(std::string_view input, bool is_opaque) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2)
            return fail(fmt::format("IPv6 host \"{}\" is not closed", input));
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return fail(fmt::format("\"{}\" is not a valid IPv6 address", input));
        return serialize_ipv6(*address);
    }
    if (is_opaque) return parse_opaque_host(input);
    std::string domain = percent_decode(input);
    for (char& c : domain) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return fail(fmt::format("host \"{}\" is not ASCII (international names are not supported)", input));
        c = ascii_lower(c);
    }
    if (domain.empty()) return fail(std::string("host is empty"));
    for (unsigned char c : domain)
        if (is_forbidden_domain_char(c)) return fail(fmt::format("host \"{}\" has a forbidden character", input));
    if (ends_in_a_number(domain)) return parse_ipv4(domain);
    return domain;
}

}  // namespace

// ---------------------------------------------------------------- encoding helpers

std::string percent_encode(std::string_view input, EncodeSet set, bool space_as_plus) {
    std::string out;
    out.reserve(input.size());
    for (unsigned char b : input) {
        // The plus is written without asking the set. A literal '+' stays distinguishable from it
        // only under a set that encodes '+', such as FormUrlencoded.
        if (space_as_plus && b == ' ')
            out.push_back('+');
        else
            append_encoded(out, b, set);
    }
    return out;
}

// A '%' without two hex digits after it is copied as it is, so "100%" is unchanged. There is a
// single pass: "%2541" becomes "%41". The result can hold zero bytes and invalid UTF-8, which
// callers have to deal with.
std::string percent_decode(std::string_view input) {
    std::string out;
    out.reserve(input.size());
    for (size_t i = 0; i < input.size(); ++i) {
        if (input[i] == '%' && i + 2 < input.size() && is_ascii_hex(input[i + 1]) &&
            is_ascii_hex(input[i + 2])) {
            out.push_back(static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2])));
            i += 2;
        } else {
            out.push_back(input[i]);
        }
    }
    return out;
}

// ---------------------------------------------------------------- Url

bool Url::is_special() const { return is_special_scheme(scheme_); }

// Segments are stored without their slashes: "a" followed by an empty segment gives "/a/", and no
// segments give an empty string.
std::string Url::path() const {
    if (opaque_path_) return *opaque_path_;
    std::string out;
    for (const auto& segment : path_) {
        out += '/';
        out += segment;
    }
    return out;
}

// The view points into this Url and is valid only while the query stays unchanged. nullopt means
// no query, whereas an empty one is written by href() as a bare "?".
std::optional<std::string_view> Url::query() const {
    if (!query_) return std::nullopt;
    return std::string_view(*query_);
}

std::optional<std::string_view> Url::fragment() const {
    if (!fragment_) return std::nullopt;
    return std::string_view(*fragment_);
}

std::string Url::href() const {
    std::string out = scheme_ + ':';
    if (host_) {
        out += "//";
        if (!username_.empty() || !password_.empty()) {
            out += username_;
            if (!password_.empty()) out += ':' + password_;
            out += '@';
        }
        out += *host_;
        if (port_) out += fmt::format(":{}", *port_);
    } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
        // Without this "/." a path starting "//" would read back as an authority.
        out += "/.";
    }
    out += path();
    if (query_) out += '?' + *query_;
    if (fragment_) out += '#' + *fragment_;
    return out;
}

std::string Url::origin() const {
    if (scheme_ == "blob") {
        auto inner = parse_url(path());
        if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
        return "null";
    }
    if (scheme_ == "file" || !is_special() || !host_) return "null";
    std::string out = scheme_ + "://" + *host_;
    if (port_) out += fmt::format(":{}", *port_);
    return out;
}

// Tabs and line breaks are dropped first, as parse_url does for whole inputs. Both sets encode
// '#', so a query cannot run on into the fragment.
void Url::set_query(std::optional<std::string_view> query) {
    if (!query) {
        query_.reset();
        return;
    }
    std::string clean;
    for (char c : *query)
        if (c != '\t' && c != '\n' && c != '\r') clean.push_back(c);
    query_ = percent_encode(clean, is_special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
}

// The Fragment set leaves '%' alone, so escapes already in the text are not encoded twice.
void Url::set_fragment(std::optional<std::string_view> fragment) {
    if (!fragment) {
        fragment_.reset();
        return;
    }
    std::string clean;
    for (char c : *fragment)
        if (c != '\t' && c != '\n' && c != '\r') clean.push_back(c);
    fragment_ = percent_encode(clean, EncodeSet::Fragment);
}

// ---------------------------------------------------------------- the parser
// A direct reading of the basic URL parser's state machine, one byte at a time. Bytes of
// 0x80 and above only ever land in percent-encoded output or the (refused) non-ASCII host
// path, so working on UTF-8 bytes gives the same result as working on code points.

class UrlParser {
public:
    // base may be null; otherwise it must stay alive until run() returns. An object serves for one
    // run, because run() moves the result out.
    UrlParser(std::string input, const Url* base) : in_(std::move(input)), base_(base) {}
    Result<Url, std::string> run();

private:
    // A handler picks the next state through state_ and may step p_ back by one so that this state
    // reads the same byte again.
    enum class State {
        SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative,
        RelativeSlash, SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host,
        Port, File, FileSlash, FileHost, PathStart, Path, OpaquePath, Query, Fragment,
    };
    static constexpr int kEof = -1;

    // Going through unsigned char gives 0..255, so no byte can be mistaken for kEof.
    int c() const { return p_ < static_cast<ptrdiff_t>(in_.size()) ? static_cast<unsigned char>(in_[p_]) : kEof; }
    // Starts after the current byte, whereas from_pointer includes it.
    std::string_view remaining() const {
        const auto next = static_cast<size_t>(p_ + 1);
        return next < in_.size() ? std::string_view(in_).substr(next) : std::string_view();
    }
    std::string_view from_pointer() const {
        const auto at = static_cast<size_t>(p_);
        return at < in_.size() ? std::string_view(in_).substr(at) : std::string_view();
    }
    bool special() const { return url_.is_special(); }
    bool is_slash(int ch) const { return ch == '/' || (special() && ch == '\\'); }
    void shorten_path();
    void copy_authority_from_base();

    // Each returns an error text to fail the parse, or nothing to go on.
    std::optional<std::string> step();
    std::optional<std::string> scheme_start();
    std::optional<std::string> scheme();
    std::optional<std::string> no_scheme();
    std::optional<std::string> relative();
    std::optional<std::string> relative_slash();
    std::optional<std::string> authority();
    std::optional<std::string> host();
    std::optional<std::string> port();
    std::optional<std::string> file();
    std::optional<std::string> file_slash();
    std::optional<std::string> file_host();
    std::optional<std::string> path_start();
    std::optional<std::string> path();
    std::optional<std::string> opaque_path();
    std::optional<std::string> query();
    std::optional<std::string> fragment();

    std::string in_;
    const Url* base_;
    Url url_;
    State state_ = State::SchemeStart;
    // Text collected for the current part. Handlers clear it before they change state, except that
    // file_host leaves a drive letter in it for path().
    std::string buffer_;
    // Signed, because a handler may step back to -1 before the loop in run() brings it to 0.
    ptrdiff_t p_ = 0;
    bool at_sign_seen_ = false;
    // While this is set, a ':' belongs to an IPv6 address and does not start the port.
    bool inside_brackets_ = false;
    bool password_token_seen_ = false;
    // Tells "h:", which leaves the port unset, from "h:0".
    bool port_digits_seen_ = false;
    uint32_t port_value_ = 0;
};

// Drops the last segment for ".." and for relative references, but a file URL's lone "C:" stays,
// so ".." cannot climb above the drive. An empty path is left as it is.
void UrlParser::shorten_path() {
    auto& path = url_.path_;
    if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
}

// Needs a base. It is called from relative states, which are entered only after scheme() or
// no_scheme() has found base_ set.
void UrlParser::copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
}

Result<Url, std::string> UrlParser::run() {
    for (;; ++p_) {
        if (auto error = step()) return fail(std::move(*error));
        if (p_ >= static_cast<ptrdiff_t>(in_.size())) break;
    }
    return std::move(url_);
}

std::optional<std::string> UrlParser::step() {
    switch (state_) {
        case State::SchemeStart: return scheme_start();
        case State::Scheme: return scheme();
        case State::NoScheme: return no_scheme();
        case State::SpecialRelativeOrAuthority:
            if (c() == '/' && remaining().starts_with('/')) {
                state_ = State::SpecialAuthorityIgnoreSlashes;
                ++p_;
            } else {
                state_ = State::Relative;
                --p_;
            }
            return std::nullopt;
        case State::PathOrAuthority:
            // scheme() has already passed over the first slash, so a '/' here is the second one of
            // "//".
            if (c() == '/') {
                state_ = State::Authority;
            } else {
                state_ = State::Path;
                --p_;
            }
            return std::nullopt;
        case State::Relative: return relative();
        case State::RelativeSlash: return relative_slash();
        case State::SpecialAuthoritySlashes:
            state_ = State::SpecialAuthorityIgnoreSlashes;
            // Both branches go on to the same state, so missing slashes are tolerated: without an
            // http base, "http:example.com" still gets its host.
            if (c() == '/' && remaining().starts_with('/'))
                ++p_;
            else
                --p_;
            return std::nullopt;
        case State::SpecialAuthorityIgnoreSlashes:
            if (c() != '/' && c() != '\\') {
                state_ = State::Authority;
                --p_;
            }
            return std::nullopt;
        case State::Authority: return authority();
        case State::Host: return host();
        case State::Port: return port();
        case State::File: return file();
        case State::FileSlash: return file_slash();
        case State::FileHost: return file_host();
        case State::PathStart: return path_start();
        case State::Path: return path();
        case State::OpaquePath: return opaque_path();
        case State::Query: return query();
        case State::Fragment: return fragment();
    }
    return std::string("unreachable parser state");
}

std::optional<std::string> UrlParser::scheme_start() {
    if (is_ascii_alpha(c())) {
        buffer_.push_back(ascii_lower(static_cast<char>(c())));
        state_ = State::Scheme;
    } else {
        state_ = State::NoScheme;
        --p_;
    }
    return std::nullopt;
}

std::optional<std::string> UrlParser::scheme() {
    const int ch = c();
    if (is_ascii_alnum(ch) || ch == '+' || ch == '-' || ch == '.') {
        buffer_.push_back(ascii_lower(static_cast<char>(ch)));
        return std::nullopt;
    }
    if (ch != ':') {
        // Not a scheme after all: read the whole input again as a relative reference.
        buffer_.clear();
        state_ = State::NoScheme;
        // The loop adds one, giving 0. The end of input leads here too, so "abc" without a colon
        // is read as a relative path.
        p_ = -1;
        return std::nullopt;
    }
    url_.scheme_ = std::move(buffer_);
    buffer_.clear();
    // "file" is special as well, so it has to be picked out before the special() tests.
    if (url_.scheme_ == "file") {
        state_ = State::File;
    } else if (special() && base_ && base_->scheme_ == url_.scheme_) {
        state_ = State::SpecialRelativeOrAuthority;
    } else if (special()) {
        state_ = State::SpecialAuthoritySlashes;
    } else if (remaining().starts_with('/')) {
        state_ = State::PathOrAuthority;
        ++p_;
    } else {
        // No slash follows the colon, as in "mailto:a@b", so the rest is kept as one string. The
        // optional must be filled here because opaque_path() appends to its content.
        url_.opaque_path_ = std::string();
        state_ = State::OpaquePath;
    }
    return std::nullopt;
}

std::optional<std::string> UrlParser::no_scheme() {
    if (!base_ || (base_->opaque_path_ && c() != '#'))
        return std::string("relative URL without a base URL it can be resolved against");
    // A base with an opaque path accepts a fragment reference and nothing else. The '#' is used up
    // here, so there is no step back.
    if (base_->opaque_path_) {
        url_.scheme_ = base_->scheme_;
        url_.opaque_path_ = base_->opaque_path_;
        url_.query_ = base_->query_;
        url_.fragment_ = std::string();
        state_ = State::Fragment;
    } else {
        state_ = base_->scheme_ != "file" ? State::Relative : State::File;
        --p_;
    }
    return std::nullopt;
}

std::optional<std::string> UrlParser::relative() {
    // Must come first, since is_slash() below asks whether this scheme is special.
    url_.scheme_ = base_->scheme_;
    const int ch = c();
    if (is_slash(ch)) {
        state_ = State::RelativeSlash;
        return std::nullopt;
    }
    copy_authority_from_base();
    url_.path_ = base_->path_;
    url_.query_ = base_->query_;
    if (ch == '?') {
        url_.query_ = std::string();
        state_ = State::Query;
    } else if (ch == '#') {
        url_.fragment_ = std::string();
        state_ = State::Fragment;
    } else if (ch != kEof) {
        url_.query_.reset();
        shorten_path();
        state_ = State::Path;
        --p_;
    }
    return std::nullopt;
}

// One slash has been read. A second one starts a new authority; otherwise "/x" keeps the base's
// authority but starts from an empty path.
std::optional<std::string> UrlParser::relative_slash() {
    if (special() && (c() == '/' || c() == '\\')) {
        state_ = State::SpecialAuthorityIgnoreSlashes;
    } else if (c() == '/') {
        state_ = State::Authority;
    } else {
        copy_authority_from_base();
        state_ = State::Path;
        --p_;
    }
    return std::nullopt;
}

// Whether the text is credentials or a host is known only once an '@' or the end of the authority
// appears, so it is buffered, and the part after the last '@' is read a second time by host().
std::optional<std::string> UrlParser::authority() {
    const int ch = c();
    if (ch == '@') {
        // The earlier '@' was part of the credentials after all: "a@b@h" gets the user name
        // "a%40b". The Userinfo set lacks '%', so this escape is not encoded again.
        if (at_sign_seen_) buffer_.insert(0, "%40");
        at_sign_seen_ = true;
        for (unsigned char b : buffer_) {
            // The first ':' ends the user name; later ones go into the password as %3A.
            if (b == ':' && !password_token_seen_) {
                password_token_seen_ = true;
                continue;
            }
            append_encoded(password_token_seen_ ? url_.password_ : url_.username_, b, EncodeSet::Userinfo);
        }
        buffer_.clear();
    } else if (ch == kEof || ch == '/' || ch == '?' || ch == '#' || (special() && ch == '\\')) {
        if (at_sign_seen_ && buffer_.empty()) return std::string("credentials without a host");
        // Goes back over the buffered bytes and one more, since the loop adds one. The count is
        // right because buffer_ holds raw input here: the "%40" inserted above was cleared in the
        // same step.
        p_ -= static_cast<ptrdiff_t>(buffer_.size()) + 1;
        buffer_.clear();
        state_ = State::Host;
    } else {
        buffer_.push_back(static_cast<char>(ch));
    }
    return std::nullopt;
}

std::optional<std::string> UrlParser::host() {
    const int ch = c();
    if (ch == ':' && !inside_brackets_) {
        if (buffer_.empty()) return std::string("port without a host");
        auto host = parse_host(buffer_, !special());
        if (!host) return std::move(host).error();
        url_.host_ = std::move(*host);
        buffer_.clear();
        state_ = State::Port;
        return std::nullopt;
    }
    if (ch == kEof || ch == '/' || ch == '?' || ch == '#' || (special() && ch == '\\')) {
        // Leaves the delimiter for path_start() to read.
        --p_;
        if (special() && buffer_.empty()) return std::string("missing host");
        auto host = parse_host(buffer_, !special());
        if (!host) return std::move(host).error();
        url_.host_ = std::move(*host);
        buffer_.clear();
        state_ = State::PathStart;
        return std::nullopt;
    }
    if (ch == '[') inside_brackets_ = true;
    if (ch == ']') inside_brackets_ = false;
    buffer_.push_back(static_cast<char>(ch));
    return std::nullopt;
}

std::optional<std::string> UrlParser::port() {
    const int ch = c();
    if (is_ascii_digit(ch)) {
        // Leading zeros are allowed, so only the value decides; it is kept as we go so a long
        // run of zeros costs linear time.
        port_digits_seen_ = true;
        port_value_ = port_value_ * 10 + static_cast<uint32_t>(ch - '0');
        // Testing after each digit keeps port_value_ at 65535 or less between steps, so the
        // multiplication cannot overflow.
        if (port_value_ > 65535) return std::string("port is out of range");
        return std::nullopt;
    }
    if (ch == kEof || ch == '/' || ch == '?' || ch == '#' || (special() && ch == '\\')) {
        if (port_digits_seen_) {
            const auto port = static_cast<uint16_t>(port_value_);
            if (default_port(url_.scheme_) == port)
                url_.port_.reset();
            else
                url_.port_ = port;
        }
        state_ = State::PathStart;
        --p_;
        return std::nullopt;
    }
    return fmt::format("port has a character that is not a digit: '{}'", static_cast<char>(ch));
}

std::optional<std::string> UrlParser::file() {
    url_.scheme_ = "file";
    // Empty rather than absent, so that href() writes the "//".
    url_.host_ = std::string();
    const int ch = c();
    if (ch == '/' || ch == '\\') {
        state_ = State::FileSlash;
        return std::nullopt;
    }
    if (base_ && base_->scheme_ == "file") {
        url_.host_ = base_->host_;
        url_.path_ = base_->path_;
        url_.query_ = base_->query_;
        if (ch == '?') {
            url_.query_ = std::string();
            state_ = State::Query;
            return std::nullopt;
        }
        if (ch == '#') {
            url_.fragment_ = std::string();
            state_ = State::Fragment;
            return std::nullopt;
        }
        if (ch != kEof) {
            url_.query_.reset();
            if (!starts_with_windows_drive_letter(from_pointer()))
                shorten_path();
            else
                url_.path_.clear();
        }
    }
    state_ = State::Path;
    --p_;
    return std::nullopt;
}

std::optional<std::string> UrlParser::file_slash() {
    const int ch = c();
    if (ch == '/' || ch == '\\') {
        state_ = State::FileHost;
        return std::nullopt;
    }
    if (base_ && base_->scheme_ == "file") {
        url_.host_ = base_->host_;
        if (!starts_with_windows_drive_letter(from_pointer()) && !base_->path_.empty() &&
            is_normalized_windows_drive_letter(base_->path_[0]))
            url_.path_.push_back(base_->path_[0]);
    }
    state_ = State::Path;
    --p_;
    return std::nullopt;
}

std::optional<std::string> UrlParser::file_host() {
    const int ch = c();
    if (ch != kEof && ch != '/' && ch != '\\' && ch != '?' && ch != '#') {
        buffer_.push_back(static_cast<char>(ch));
        return std::nullopt;
    }
    --p_;
    if (is_windows_drive_letter(buffer_)) {
        // "file://C:/x": the drive letter is the first path segment, not a host; the path
        // state picks it up from the buffer.
        state_ = State::Path;
        return std::nullopt;
    }
    if (buffer_.empty()) {
        url_.host_ = std::string();
        state_ = State::PathStart;
        return std::nullopt;
    }
    auto host = parse_host(buffer_, !special());
    if (!host) return std::move(host).error();
    if (*host == "localhost") host->clear();
    url_.host_ = std::move(*host);
    buffer_.clear();
    state_ = State::PathStart;
    return std::nullopt;
}

std::optional<std::string> UrlParser::path_start() {
    const int ch = c();
    if (special()) {
        state_ = State::Path;
        if (ch != '/' && ch != '\\') --p_;
    } else if (ch == '?') {
        url_.query_ = std::string();
        state_ = State::Query;
    } else if (ch == '#') {
        url_.fragment_ = std::string();
        state_ = State::Fragment;
    } else if (ch != kEof) {
        state_ = State::Path;
        if (ch != '/') --p_;
    }
    return std::nullopt;
}

// A segment gathers in buffer_, already encoded, and is judged when its delimiter arrives.
std::optional<std::string> UrlParser::path() {
    const int ch = c();
    if (ch == kEof || is_slash(ch) || ch == '?' || ch == '#') {
        const bool slash = is_slash(ch);
        if (is_double_dot(buffer_)) {
            shorten_path();
            // When ".." comes last, the empty segment keeps the final slash: "/a/b/.." becomes
            // "/a/". In "/a/../b" the next segment follows, so none is added.
            if (!slash) url_.path_.emplace_back();
        } else if (is_single_dot(buffer_) && !slash) {
            url_.path_.emplace_back();
        } else if (!is_single_dot(buffer_)) {
            if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer_))
                buffer_[1] = ':';
            url_.path_.push_back(std::move(buffer_));
        }
        // Needed on both ways here: a dot segment is still in the buffer, and a moved-from string
        // has no guaranteed content.
        buffer_.clear();
        if (ch == '?') {
            url_.query_ = std::string();
            state_ = State::Query;
        } else if (ch == '#') {
            url_.fragment_ = std::string();
            state_ = State::Fragment;
        }
        return std::nullopt;
    }
    append_encoded(buffer_, static_cast<unsigned char>(ch), EncodeSet::Path);
    return std::nullopt;
}

// Slashes and dot segments have no meaning here; the bytes are appended to one string.
std::optional<std::string> UrlParser::opaque_path() {
    const int ch = c();
    if (ch == '?') {
        url_.query_ = std::string();
        state_ = State::Query;
    } else if (ch == '#') {
        url_.fragment_ = std::string();
        state_ = State::Fragment;
    } else if (ch == ' ') {
        // A space right before "?" or "#" is encoded, so an opaque path never ends in a raw
        // space: dropping the query or fragment later must not leave text that, once the
        // input is trimmed, reads back differently.
        const auto rest = remaining();
        *url_.opaque_path_ += rest.starts_with('?') || rest.starts_with('#') ? "%20" : " ";
    } else if (ch != kEof) {
        append_encoded(*url_.opaque_path_, static_cast<unsigned char>(ch), EncodeSet::C0Control);
    }
    return std::nullopt;
}

// Raw bytes are gathered and encoded in one go at '#' or the end. The states that lead here have
// set query_ to an empty string, so it can be appended to.
std::optional<std::string> UrlParser::query() {
    const int ch = c();
    if (ch == '#' || ch == kEof) {
        *url_.query_ += percent_encode(buffer_, special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
        buffer_.clear();
        if (ch == '#') {
            url_.fragment_ = std::string();
            state_ = State::Fragment;
        }
    } else {
        buffer_.push_back(static_cast<char>(ch));
    }
    return std::nullopt;
}

// Only the end of input ends a fragment. A further '#' is kept as it is, since the Fragment set
// does not list it.
std::optional<std::string> UrlParser::fragment() {
    if (c() != kEof) append_encoded(*url_.fragment_, static_cast<unsigned char>(c()), EncodeSet::Fragment);
    return std::nullopt;
}

Result<Url, std::string> parse_url(std::string_view input, const Url* base) {
    if (!is_valid_utf8(input)) return fail(std::string("URL is not valid UTF-8"));
    // Leading and trailing C0 controls and spaces are dropped; tabs and newlines anywhere.
    auto is_c0_or_space = [](char ch) { return static_cast<unsigned char>(ch) <= 0x20; };
    while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
    while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
    std::string cleaned;
    cleaned.reserve(input.size());
    for (char ch : input)
        if (ch != '\t' && ch != '\n' && ch != '\r') cleaned.push_back(ch);
    return UrlParser(std::move(cleaned), base).run();
}

// ---------------------------------------------------------------- form-urlencoded

FormPairs parse_form_urlencoded(std::string_view input) {
    // Does not fail on malformed input. "a=1&&b&c=d=e" gives a with "1", b with an empty value and
    // c with "d=e": empty pieces are skipped and the first '=' splits.
    FormPairs pairs;
    size_t start = 0;
    // The last piece ends at size(), which makes start size() + 1 and ends the loop.
    while (start <= input.size()) {
        size_t end = input.find('&', start);
        if (end == input.npos) end = input.size();
        const std::string_view piece = input.substr(start, end - start);
        start = end + 1;
        if (piece.empty()) continue;
        const size_t eq = piece.find('=');
        std::string name(piece.substr(0, eq));
        std::string value(eq == piece.npos ? std::string_view() : piece.substr(eq + 1));
        // Must happen before decoding, or an escaped plus, "%2B", would end up as a space.
        for (char& ch : name) if (ch == '+') ch = ' ';
        for (char& ch : value) if (ch == '+') ch = ' ';
        // Escapes such as %FF can decode to invalid UTF-8, so the repair has to come last.
        pairs.emplace_back(utf8_lossy(percent_decode(name)), utf8_lossy(percent_decode(value)));
    }
    return pairs;
}

std::string serialize_form_urlencoded(const FormPairs& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        // The '=' is written even for an empty name and value, so out is non-empty after the first
        // pair and no separator is lost.
        if (!out.empty()) out += '&';
        // A space becomes '+' and a real '+' becomes %2B, so parse_form_urlencoded can tell them
        // apart.
        out += percent_encode(name, EncodeSet::FormUrlencoded, true);
        out += '=';
        out += percent_encode(value, EncodeSet::FormUrlencoded, true);
    }
    return out;
}

}  // namespace base
