// The strict reader: nlohmann's lexer and SAX parser drive a handler that builds our model.
// nlohmann's own DOM would keep the last of repeated keys and merge number kinds.
#include "zorva/base/json.hpp"
#include "zorva/base/json_reader.hpp"
#include "zorva/base/json_wipe.hpp"
#include "zorva/base/secure.hpp"

#include "zorva/base/text.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_set>

namespace base::json {

namespace {

using Json = nlohmann::json;

// Objects with more members than this check repeated keys through a hash set; smaller
// ones scan their members, which is faster than hashing at that size.
constexpr std::size_t kLinearScanLimit = 16;

class DomBuilder {
public:
    explicit DomBuilder(const ParseOptions& options) : options_(options) {}
    DomBuilder(const DomBuilder&) = delete;
    DomBuilder& operator=(const DomBuilder&) = delete;
    // What a refused secret text left on the stacks goes with it; a finished document has
    // left them empty.
    ~DomBuilder() {
        if (!options_.secret_text) return;
        for (Value& value : values_) wipe_document(value);
        for (Member& member : members_) {
            base::wipe(member.key);
            wipe_document(member.value);
        }
        wipe_document(root_);
        base::wipe(error_);
    }
    bool secret_text() const noexcept { return options_.secret_text; }
    bool refuses_out_of_range() const noexcept { return options_.out_of_range_numbers == OutOfRangeNumbers::Refuse; }

    // Values and members of the open containers wait on two stacks and are moved into an
    // exactly sized vector when their container ends: one allocation per container.
    bool null() { return put(Value()); }
    bool boolean(bool b) { return put(Value(b)); }
    bool number_integer(Json::number_integer_t n) {
        // The lexer hands non-negative literals to number_unsigned, so a signed zero here
        // is the literal "-0", which serde_json reads as the float -0.0.
        if (n == 0) return put(Value::float_with_text(-0.0, "-0"));
        return put(Value(n));
    }
    bool number_unsigned(Json::number_unsigned_t n) { return put(Value(n)); }
    bool number_float(Json::number_float_t d, const std::string& text) {
        // The lexer swaps '.' for the locale's decimal point before strtod (the GTK shell
        // sets the locale); the text must still be the JSON literal.
        std::string literal = text;
        for (char& c : literal)
            if (!(c >= '0' && c <= '9') && c != '-' && c != '+' && c != 'e' && c != 'E') c = '.';
        return put(Value::float_with_text(d, std::move(literal)));
    }
    // A number past the double range, read as a float: written as the infinity it is (null).
    bool number_infinite(double d) { return put(Value(d)); }
    bool string(std::string& s) { return put(Value(std::move(s))); }
    bool binary(Json::binary_t&) { return false; }  // never produced by the text lexer

    bool start_object(std::size_t) { return open(Frame::Object); }
    bool start_array(std::size_t) { return open(Frame::Array); }

    bool key(std::string& k) {
        Frame& frame = frames_.back();
        if (options_.duplicate_keys == DuplicateKeys::KeepAll) {
            members_.push_back(Member{std::move(k), Value()});
            return true;
        }
        const std::size_t count = members_.size() - frame.start;
        std::size_t existing = npos;
        if (count < kLinearScanLimit) {
            for (std::size_t i = frame.start; i < members_.size(); ++i)
                if (members_[i].key == k) {
                    existing = i;
                    break;
                }
        } else {
            existing = find_with_index(frame, k);
        }
        if (existing != npos) {
            if (options_.duplicate_keys == DuplicateKeys::Refuse)
                return refuse(fmt::format("duplicate field `{}`", k));
            frame.replace = existing;
            return true;
        }
        members_.push_back(Member{std::move(k), Value()});
        if (frame.index) frame.index->insert(members_.size() - 1);
        return true;
    }

    bool end_object() {
        Frame frame = std::move(frames_.back());
        frames_.pop_back();
        Value::Object object(std::make_move_iterator(members_.begin() + std::ptrdiff_t(frame.start)),
                             std::make_move_iterator(members_.end()));
        members_.resize(frame.start);
        return put(Value(std::move(object)));
    }

    bool end_array() {
        const std::size_t start = frames_.back().start;
        frames_.pop_back();
        Value::Array array(std::make_move_iterator(values_.begin() + std::ptrdiff_t(start)),
                           std::make_move_iterator(values_.end()));
        values_.resize(start);
        return put(Value(std::move(array)));
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        if (e.id == 406) return refuse("number out of range");
        return refuse(printable(e.what()));
    }

    // A fault the reader of common forms found; the first text stays.
    bool fault(std::string_view text) {
        if (error_.empty()) error_ = std::string(text);
        return false;
    }

    Result<Value, std::string> finish(bool ok) && {
        if (!ok) return fail(error_.empty() ? std::string("invalid JSON") : std::move(error_));
        return std::move(root_);
    }

private:
    static constexpr std::size_t npos = std::size_t(-1);

    // Holds member indices hashed by their keys, so the index stays valid when the member
    // stack reallocates (a view of a moved small string would dangle). Transparent, so a
    // key is looked up without being copied.
    struct KeyHash {
        using is_transparent = void;
        const std::vector<Member>* members;
        std::size_t operator()(std::string_view k) const noexcept { return std::hash<std::string_view>()(k); }
        std::size_t operator()(std::size_t i) const noexcept { return (*this)(std::string_view((*members)[i].key)); }
    };
    struct KeyEq {
        using is_transparent = void;
        const std::vector<Member>* members;
        std::string_view key(std::size_t i) const noexcept { return (*members)[i].key; }
        bool operator()(std::size_t a, std::size_t b) const noexcept { return key(a) == key(b); }
        bool operator()(std::string_view a, std::size_t b) const noexcept { return a == key(b); }
        bool operator()(std::size_t a, std::string_view b) const noexcept { return key(a) == b; }
    };
    using KeyIndex = std::unordered_set<std::size_t, KeyHash, KeyEq>;

    struct Frame {
        enum Kind : std::uint8_t { Object, Array } kind;
        std::size_t start;                    // first slot of this container on its stack
        std::size_t replace = npos;           // KeepLast: the member the next value replaces
        std::unique_ptr<KeyIndex> index = {};  // large objects only
    };

    std::size_t find_with_index(Frame& frame, const std::string& k) {
        if (!frame.index) {
            frame.index = std::make_unique<KeyIndex>(64, KeyHash{&members_}, KeyEq{&members_});
            for (std::size_t i = frame.start; i < members_.size(); ++i) frame.index->insert(i);
        }
        auto it = frame.index->find(std::string_view(k));
        return it == frame.index->end() ? npos : *it;
    }

    bool open(Frame::Kind kind) {
        if (frames_.size() >= options_.max_depth) return refuse("recursion limit exceeded");
        frames_.push_back(Frame{kind, kind == Frame::Object ? members_.size() : values_.size()});
        return true;
    }

    bool put(Value v) {
        if (frames_.empty()) {
            root_ = std::move(v);
        } else if (Frame& frame = frames_.back(); frame.kind == Frame::Array) {
            values_.push_back(std::move(v));
        } else if (frame.replace != npos) {
            members_[frame.replace].value = std::move(v);
            frame.replace = npos;
        } else {
            members_.back().value = std::move(v);
        }
        return true;
    }

    bool refuse(std::string text) {
        error_ = std::move(text);
        return false;
    }

    // nlohmann's message without its "[json.exception...] " tag and without the
    // "; last read: '...'" echo of the input: error texts reach logs and the front end, and
    // the input may be a token-bearing reply body. What is left is printable ASCII.
    static std::string printable(std::string_view what) {
        if (what.starts_with('[')) {
            auto end = what.find("] ");
            if (end != std::string_view::npos) what.remove_prefix(end + 2);
        }
        if (auto echo = what.find("; last read: "); echo != std::string_view::npos) what = what.substr(0, echo);
        std::string out(what);
        for (char& c : out)
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '?';
        return out;
    }

    const ParseOptions& options_;
    std::vector<Frame> frames_;
    std::vector<Value> values_;
    std::vector<Member> members_;
    Value root_;
    std::string error_;
};

// Well-formed UTF-8 (Unicode table 3-7), as nlohmann's lexer checks it: the length of the
// sequence starting at P, or 0.
std::size_t utf8_sequence_length(const char* p, const char* end) {
    const auto* s = reinterpret_cast<const unsigned char*>(p);
    const auto available = static_cast<std::size_t>(end - p);
    const unsigned char c = s[0];
    auto tail = [&](std::size_t i) { return (s[i] & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) return available >= 2 && tail(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        const unsigned char low = c == 0xE0 ? 0xA0 : 0x80, high = c == 0xED ? 0x9F : 0xBF;
        return available >= 3 && s[1] >= low && s[1] <= high && tail(2) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        const unsigned char low = c == 0xF0 ? 0x90 : 0x80, high = c == 0xF4 ? 0x8F : 0xBF;
        return available >= 4 && s[1] >= low && s[1] <= high && tail(2) && tail(3) ? 4 : 0;
    }
    return 0;
}

// Reads the forms that make up nearly every document we exchange (objects, arrays, plain
// and simply escaped strings, integers, decimal floats, literals) straight into the
// builder, without nlohmann's per-character bookkeeping for error positions. It accepts a
// subset of what nlohmann accepts and feeds the builder the same events nlohmann would;
// anything else (a \u escape, a long integer, an out-of-range float, any fault at all)
// makes it give up, and the caller reads the text again with nlohmann, so every refusal
// and its text come from one reader.
//
// Its complete mode reads every form, for a text nlohmann refused only for a number past
// the double range where the caller reads such numbers as floats (OutOfRangeNumbers::
// AsFloat): \u escapes with their surrogate rules, integers of any length (a float past
// 64 bits, as nlohmann reads them), and numbers out of range as ±infinity or ±0.0; its
// faults are then the refusal, with a short text of their own. Either way the open
// containers wait on its own stack and the builder's, so nesting never deepens the call
// stack.
// The first byte at or after S that a string body cannot copy as it is: a quote, a
// backslash, a control character or a byte of a multi-byte sequence; END when none is.
const char* next_special(const char* s, const char* end) {
#if defined(__SSE2__)
    const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
    const __m128i below = _mm_set1_epi8(static_cast<char>(0x20 ^ 0x80));  // unsigned < 0x20, biased
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    for (; end - s >= 16; s += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
        const __m128i marks = _mm_or_si128(_mm_cmplt_epi8(_mm_xor_si128(v, bias), below),
                                           _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
        // Bytes at or above 0x80 carry their own high bit.
        if (const int mask = _mm_movemask_epi8(_mm_or_si128(marks, v)))
            return s + std::countr_zero(static_cast<unsigned>(mask));
    }
#endif
    for (; s != end; ++s) {
        const auto c = static_cast<unsigned char>(*s);
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return s;
    }
    return end;
}

class FastReader {
public:
    FastReader(std::string_view text, DomBuilder& out, bool complete = false)
        : p_(text.data()), end_(text.data() + text.size()), out_(out), complete_(complete) {}

    bool run() {
        skip_space();
        for (;;) {
            if (p_ == end_) return out_.fault("unexpected end of input");
            switch (*p_) {
                case '{':
                    ++p_;
                    if (!out_.start_object(std::size_t(-1))) return false;
                    skip_space();
                    if (p_ != end_ && *p_ == '}') {
                        ++p_;
                        if (!out_.end_object()) return false;
                        break;
                    }
                    open_.push_back(true);
                    if (!member_key()) return false;
                    continue;
                case '[':
                    ++p_;
                    if (!out_.start_array(std::size_t(-1))) return false;
                    skip_space();
                    if (p_ != end_ && *p_ == ']') {
                        ++p_;
                        if (!out_.end_array()) return false;
                        break;
                    }
                    open_.push_back(false);
                    continue;
                case '"': {
                    std::string s;
                    if (!read_string(s) || !out_.string(s)) return forget(s);
                    break;
                }
                case 't':
                    if (!literal("true") || !out_.boolean(true)) return out_.fault("invalid literal");
                    break;
                case 'f':
                    if (!literal("false") || !out_.boolean(false)) return out_.fault("invalid literal");
                    break;
                case 'n':
                    if (!literal("null") || !out_.null()) return out_.fault("invalid literal");
                    break;
                default:
                    if (!read_number()) return false;
                    break;
            }
            switch (after_value()) {
                case Next::Value: continue;
                case Next::Done: return true;
                case Next::GiveUp: return false;
            }
        }
    }

private:
    enum class Next { Value, Done, GiveUp };

    // Closes finished containers and steps over the comma before the next value.
    Next after_value() {
        for (;;) {
            skip_space();
            if (open_.empty()) return p_ == end_ ? Next::Done : give_up("unexpected text after the value");
            if (p_ == end_) return give_up("unexpected end of input");
            const bool object = open_.back();
            if (*p_ == ',') {
                ++p_;
                skip_space();
                if (object && !member_key()) return Next::GiveUp;
                return Next::Value;
            }
            if (*p_ != (object ? '}' : ']')) return give_up("expected ',' or the container's end");
            ++p_;
            open_.pop_back();
            if (!(object ? out_.end_object() : out_.end_array())) return Next::GiveUp;
        }
    }

    Next give_up(std::string_view why) {
        out_.fault(why);
        return Next::GiveUp;
    }

    // A string read part of the way, or refused where it stood.
    bool forget(std::string& text) {
        if (out_.secret_text()) base::wipe(text);
        return false;
    }

    void skip_space() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    bool member_key() {
        if (p_ == end_ || *p_ != '"') return out_.fault("invalid object member");
        std::string k;
        if (!read_string(k) || !out_.key(k)) return forget(k);
        skip_space();
        if (p_ == end_ || *p_ != ':') return out_.fault("invalid object member");
        ++p_;
        skip_space();
        return true;
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
        p_ += word.size();
        return true;
    }

    std::size_t utf8_length() const { return utf8_sequence_length(p_, end_); }

    // Four hexadecimal digits after "\u".
    bool hex4(unsigned& out) {
        if (end_ - p_ < 4) return false;
        out = 0;
        for (int i = 0; i < 4; ++i, ++p_) {
            const char c = *p_;
            unsigned d = 0;
            if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
            else return false;
            out = out * 16 + d;
        }
        return true;
    }

    // The code point of a \u escape (p_ past the "u"), a surrogate pair taken whole; a lone
    // surrogate is refused.
    bool unicode_escape(std::string& out) {
        unsigned cp = 0;
        if (!hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            unsigned low = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, static_cast<char32_t>(cp));
        return true;
    }

    bool read_string(std::string& out) {
        if (!read_string_body(out)) return out_.fault("invalid string");
        return true;
    }

    bool read_string_body(std::string& out) {
        ++p_;  // the opening quote
        const char* run = p_;
        for (;;) {
            // Plain ASCII is passed over sixteen bytes at a time: a stored record's strings
            // run to a megabyte of base64.
            p_ = next_special(p_, end_);
            if (p_ == end_) return false;
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                out.append(run, p_);
                ++p_;
                return true;
            }
            if (c == '\\') {
                out.append(run, p_);
                if (++p_ == end_) return false;
                switch (*p_) {
                    case '"': out.push_back('"'); break;
                    case '\\': out.push_back('\\'); break;
                    case '/': out.push_back('/'); break;
                    case 'b': out.push_back('\b'); break;
                    case 'f': out.push_back('\f'); break;
                    case 'n': out.push_back('\n'); break;
                    case 'r': out.push_back('\r'); break;
                    case 't': out.push_back('\t'); break;
                    case 'u':
                        // Outside complete mode left to nlohmann, whose texts name the fault.
                        if (!complete_) return false;
                        ++p_;
                        if (!unicode_escape(out)) return false;
                        run = p_;
                        continue;
                    default: return false;
                }
                run = ++p_;
                continue;
            }
            if (c < 0x20) return false;
            if (c < 0x80) {
                ++p_;
                continue;
            }
            const std::size_t length = utf8_length();
            if (length == 0) return false;
            p_ += length;
        }
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    bool read_number() {
        const char* start = p_;
        const bool negative = *p_ == '-';
        if (negative) ++p_;
        if (p_ == end_ || !digit(*p_)) return out_.fault("invalid number");
        // Up to 18 digits fit both integer kinds. The decimal exponent of the first
        // significant digit tells an overflow from an underflow in complete mode.
        std::uint64_t magnitude = 0;
        std::int64_t digits = 0, leading = 0;
        bool significant = false;
        if (*p_ == '0') {
            ++p_;
        } else {
            significant = true;
            while (p_ != end_ && digit(*p_)) {
                if (++digits > 18 && !complete_) return false;  // nlohmann's: past 64 bits a float
                if (digits <= 18) magnitude = magnitude * 10 + static_cast<std::uint64_t>(*p_ - '0');
                ++p_;
            }
            leading = digits - 1;
        }
        const bool fraction = p_ != end_ && *p_ == '.';
        const bool exponent_next = p_ != end_ && (*p_ == 'e' || *p_ == 'E');
        if (!fraction && !exponent_next) {
            if (p_ != end_ && digit(*p_)) return out_.fault("invalid number");  // a leading zero
            if (digits <= 18) {
                if (negative) return out_.number_integer(-static_cast<std::int64_t>(magnitude));
                return out_.number_unsigned(magnitude);
            }
            if (negative) {
                std::int64_t i = 0;
                if (auto [end, error] = std::from_chars(start, p_, i); error == std::errc() && end == p_)
                    return out_.number_integer(i);
            } else {
                std::uint64_t u = 0;
                if (auto [end, error] = std::from_chars(start, p_, u); error == std::errc() && end == p_)
                    return out_.number_unsigned(u);
            }
        }
        if (fraction) {
            ++p_;
            if (p_ == end_ || !digit(*p_)) return out_.fault("invalid number");
            std::int64_t position = 0;
            while (p_ != end_ && digit(*p_)) {
                --position;
                if (!significant && *p_ != '0') {
                    significant = true;
                    leading = position;
                }
                ++p_;
            }
        }
        std::int64_t exponent = 0;
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            bool minus = false;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) minus = *p_++ == '-';
            if (p_ == end_ || !digit(*p_)) return out_.fault("invalid number");
            while (p_ != end_ && digit(*p_)) {
                if (exponent < (std::int64_t{1} << 40)) exponent = exponent * 10 + (*p_ - '0');  // saturating
                ++p_;
            }
            if (minus) exponent = -exponent;
        }
        // Correctly rounded like the strtod nlohmann uses. Outside complete mode overflow and
        // underflow are left to nlohmann (the one refuses, the other keeps what strtod gives).
        double value = 0;
        const auto [end, error] = std::from_chars(start, p_, value, std::chars_format::general);
        if (error == std::errc::result_out_of_range && complete_) {
            // Read in complete mode for a secret text: what nlohmann would have refused.
            if (significant && leading + exponent > 0 && out_.secret_text() && out_.refuses_out_of_range())
                return out_.fault("number out of range");
            if (significant && leading + exponent > 0)
                return out_.number_infinite(negative ? -std::numeric_limits<double>::infinity()
                                                     : std::numeric_limits<double>::infinity());
            value = negative ? -0.0 : 0.0;
        } else if (error != std::errc() || end != p_) {
            return out_.fault("invalid number");
        }
        std::string text(start, p_);
        return out_.number_float(value, text);
    }

    const char* p_;
    const char* end_;
    DomBuilder& out_;
    const bool complete_;
    std::vector<bool> open_;  // true: an object
};

Result<Value, std::string> parse_with_nlohmann(std::string_view text, const ParseOptions& options) {
    DomBuilder builder(options);
    const bool ok = Json::sax_parse(text.data(), text.data() + text.size(), &builder,
                                    nlohmann::json::input_format_t::json, /*strict=*/true,
                                    /*ignore_comments=*/false);
    return std::move(builder).finish(ok);
}

// Bytes nlohmann would read past or stop at instead of refusing: a leading byte order mark
// (skipped; JSON text exchanged between systems must not carry one, RFC 8259 section 8.1)
// and a raw NUL (its lexer takes it for the end of input, so "[1]\0xyz" would read as
// "[1]"). A raw NUL is never valid anywhere in JSON text: inside a string it is an
// unescaped control character, outside one it is not a token.
Result<void, std::string> refuse_what_nlohmann_skips(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) return fail(std::string("byte order mark not allowed"));
    if (auto nul = text.find('\0'); nul != std::string_view::npos)
        return fail(fmt::format("NUL byte not allowed (at byte {})", nul));
    return {};
}

}  // namespace

Result<Value, std::string> parse(std::string_view text, const ParseOptions& options) {
    TRY(refuse_what_nlohmann_skips(text));
    {
        DomBuilder builder(options);
        if (FastReader(text, builder).run()) return std::move(builder).finish(true);
    }
    if (options.secret_text) {
        DomBuilder builder(options);
        const bool ok = FastReader(text, builder, /*complete=*/true).run();
        return std::move(builder).finish(ok);
    }
    auto parsed = parse_with_nlohmann(text, options);
    if (parsed || options.out_of_range_numbers == OutOfRangeNumbers::Refuse || parsed.error() != "number out of range")
        return parsed;
    // nlohmann stops at the first such number; the complete reader reads the whole text.
    DomBuilder builder(options);
    const bool ok = FastReader(text, builder, /*complete=*/true).run();
    return std::move(builder).finish(ok);
}

namespace detail {

Result<Value, std::string> parse_reference(std::string_view text, const ParseOptions& options) {
    TRY(refuse_what_nlohmann_skips(text));
    return parse_with_nlohmann(text, options);
}

}  // namespace detail

}  // namespace base::json

// ---- the pull reader ---------------------------------------------------------------------------

namespace base::json {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

struct Reader::Frame {
    bool object;
    bool started = false;  // an item was given
    std::size_t keys = 0;  // this object's first key in keys_
    // Large objects only: their keys hashed, to find a repeat (the views point into the text).
    std::unique_ptr<std::unordered_set<std::string_view>> index = {};
};

Reader::Reader(std::string_view text, const ParseOptions& options)
    : p_(text.data()), end_(text.data() + text.size()), options_(options) {
    // The later of two values winning cannot be told while pulling: left to parse().
    if (options.duplicate_keys == DuplicateKeys::KeepLast) ok_ = false;
}

Reader::~Reader() = default;

bool Reader::fault() noexcept {
    ok_ = false;
    return false;
}

void Reader::skip_space() noexcept {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
}

bool Reader::take_value() {
    if (!ok_ || !expect_) return fault();
    expect_ = false;
    skip_space();
    return p_ != end_ || fault();
}

Reader::Kind Reader::peek() {
    if (!ok_ || !expect_) return Kind::Invalid;
    skip_space();
    if (p_ == end_) return Kind::Invalid;
    switch (*p_) {
        case '{': return Kind::Object;
        case '[': return Kind::Array;
        case '"': return Kind::String;
        case 't':
        case 'f': return Kind::Bool;
        case 'n': return Kind::Null;
        default: return *p_ == '-' || is_digit(*p_) ? Kind::Number : Kind::Invalid;
    }
}

bool Reader::literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
        return fault();
    p_ += word.size();
    return true;
}

bool Reader::null() { return take_value() && literal("null"); }

bool Reader::boolean(bool& out) {
    if (!take_value()) return false;
    out = *p_ == 't';
    return literal(out ? "true" : "false");
}

// Checks the string at p_ (its opening quote) up to its closing quote: UTF-8, no control
// character, the short escapes only. CLOSE gets the closing quote; ESCAPED whether a
// backslash occurs.
bool Reader::string_end(const char*& close, bool& escaped) {
    if (*p_ != '"') return fault();
    escaped = false;
    for (const char* s = p_ + 1;;) {
        s = next_special(s, end_);
        if (s == end_) return fault();
        const auto c = static_cast<unsigned char>(*s);
        if (c == '"') {
            close = s;
            return true;
        }
        if (c == '\\') {
            if (++s == end_) return fault();
            switch (*s) {
                case '"':
                case '\\':
                case '/':
                case 'b':
                case 'f':
                case 'n':
                case 'r':
                case 't': break;
                default: return fault();  // \u among them: parse() reads it
            }
            escaped = true;
            ++s;
            continue;
        }
        if (c < 0x80) return fault();  // a control character
        const std::size_t length = utf8_sequence_length(s, end_);
        if (length == 0) return fault();
        s += length;
    }
}

const char* plain_string_end(const char* open, const char* end) noexcept {
    if (open == end || *open != '"') return nullptr;
    for (const char* s = open + 1;;) {
        s = next_special(s, end);
        if (s == end) return nullptr;
        const auto c = static_cast<unsigned char>(*s);
        if (c == '"') return s;
        if (c < 0x80) return nullptr;  // a backslash or a control character
        const std::size_t length = utf8_sequence_length(s, end);
        if (length == 0) return nullptr;
        s += length;
    }
}

bool Reader::skip_checked(std::string_view text) {
    if (!take_value()) return false;
    if (text.data() != p_ || text.size() > static_cast<std::size_t>(end_ - p_)) return fault();
    p_ += text.size();
    return true;
}

bool Reader::string(std::string& out) {
    if (!take_value()) return false;
    const char* close = nullptr;
    bool escaped = false;
    if (!string_end(close, escaped)) return false;
    const char* s = p_ + 1;
    p_ = close + 1;
    if (!escaped) {
        out.assign(s, close);
        return true;
    }
    out.clear();
    out.reserve(static_cast<std::size_t>(close - s));
    for (;;) {
        const char* slash = static_cast<const char*>(std::memchr(s, '\\', static_cast<std::size_t>(close - s)));
        if (!slash) {
            out.append(s, close);
            return true;
        }
        out.append(s, slash);
        switch (slash[1]) {
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            default: out.push_back(slash[1]); break;  // '"', '\\' or '/'
        }
        s = slash + 2;
    }
}

bool Reader::string_body(std::string_view& body, bool& escaped) {
    if (!take_value()) return false;
    const char* close = nullptr;
    if (!string_end(close, escaped)) return false;
    body = std::string_view(p_ + 1, static_cast<std::size_t>(close - p_ - 1));
    p_ = close + 1;
    return true;
}

std::size_t unescape(std::string_view body, char* out) noexcept {
    const char* s = body.data();
    const char* end = s + body.size();
    char* to = out;
    for (;;) {
        const char* slash = static_cast<const char*>(std::memchr(s, '\\', static_cast<std::size_t>(end - s)));
        const char* run_end = slash ? slash : end;
        std::memmove(to, s, static_cast<std::size_t>(run_end - s));
        to += run_end - s;
        if (!slash) return static_cast<std::size_t>(to - out);
        switch (slash[1]) {
            case 'b': *to++ = '\b'; break;
            case 'f': *to++ = '\f'; break;
            case 'n': *to++ = '\n'; break;
            case 'r': *to++ = '\r'; break;
            case 't': *to++ = '\t'; break;
            default: *to++ = slash[1]; break;  // '"', '\\' or '/'
        }
        s = slash + 2;
    }
}

// Checks the number at p_ and steps over it. An integer literal (no fraction or exponent,
// not "-0") of at most 18 digits gives INTEGER with its sign and magnitude; a float must
// be within the double range.
bool Reader::number(bool& integer, bool& negative, std::uint64_t& magnitude) {
    const char* start = p_;
    negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !is_digit(*p_)) return fault();
    magnitude = 0;
    if (*p_ == '0') {
        ++p_;
    } else {
        for (int digits = 0; p_ != end_ && is_digit(*p_); ++p_) {
            if (++digits > 18) return fault();  // a float past 64 bits, or an integer near them
            magnitude = magnitude * 10 + static_cast<std::uint64_t>(*p_ - '0');
        }
    }
    const bool fraction = p_ != end_ && *p_ == '.';
    const bool exponent = p_ != end_ && (*p_ == 'e' || *p_ == 'E');
    if (!fraction && !exponent) {
        if (p_ != end_ && is_digit(*p_)) return fault();  // a leading zero
        integer = !(negative && magnitude == 0);              // "-0" is the float -0.0
        return true;
    }
    integer = false;
    if (fraction) {
        ++p_;
        if (p_ == end_ || !is_digit(*p_)) return fault();
        while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
        ++p_;
        if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
        if (p_ == end_ || !is_digit(*p_)) return fault();
        while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    double value = 0;
    const auto [end, error] = std::from_chars(start, p_, value, std::chars_format::general);
    return (error == std::errc() && end == p_) || fault();
}

bool Reader::u64(std::uint64_t& out) {
    bool integer = false, negative = false;
    std::uint64_t magnitude = 0;
    if (!take_value() || !number(integer, negative, magnitude)) return false;
    if (!integer || negative) return fault();
    out = magnitude;
    return true;
}

bool Reader::i64(std::int64_t& out) {
    bool integer = false, negative = false;
    std::uint64_t magnitude = 0;
    if (!take_value() || !number(integer, negative, magnitude)) return false;
    if (!integer) return fault();
    out = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    return true;
}

bool Reader::open(bool object) {
    if (!take_value()) return false;
    if (*p_ != (object ? '{' : '[')) return fault();
    if (frames_.size() >= options_.max_depth) return fault();
    ++p_;
    frames_.push_back(Frame{object, false, keys_.size()});
    return true;
}

bool Reader::begin_object() { return open(true); }
bool Reader::begin_array() { return open(false); }

bool Reader::close() {
    ++p_;
    keys_.resize(frames_.back().keys);
    frames_.pop_back();
    return false;
}

bool Reader::key(std::string_view& out) {
    const char* close = nullptr;
    bool escaped = false;
    if (p_ == end_ || !string_end(close, escaped)) return fault();
    if (escaped) return fault();  // compared as decoded text by parse()
    out = std::string_view(p_ + 1, static_cast<std::size_t>(close - p_ - 1));
    p_ = close + 1;
    if (options_.duplicate_keys != DuplicateKeys::Refuse) return true;
    Frame& frame = frames_.back();
    if (frame.index) {
        if (!frame.index->insert(out).second) return fault();
    } else if (keys_.size() - frame.keys < kLinearScanLimit) {
        for (std::size_t i = frame.keys; i < keys_.size(); ++i)
            if (keys_[i] == out) return fault();
    } else {
        frame.index = std::make_unique<std::unordered_set<std::string_view>>(keys_.begin() + std::ptrdiff_t(frame.keys),
                                                                             keys_.end());
        if (!frame.index->insert(out).second) return fault();
    }
    keys_.push_back(out);
    return true;
}

bool Reader::member(std::string_view& out) {
    if (!ok_ || expect_ || frames_.empty() || !frames_.back().object) return fault();
    skip_space();
    if (p_ == end_) return fault();
    if (*p_ == '}') return close();
    Frame& frame = frames_.back();
    if (frame.started) {
        if (*p_ != ',') return fault();
        ++p_;
        skip_space();
    }
    frame.started = true;
    if (!key(out)) return false;
    skip_space();
    if (p_ == end_ || *p_ != ':') return fault();
    ++p_;
    expect_ = true;
    return true;
}

bool Reader::element() {
    if (!ok_ || expect_ || frames_.empty() || frames_.back().object) return fault();
    skip_space();
    if (p_ == end_) return fault();
    if (*p_ == ']') return close();
    Frame& frame = frames_.back();
    if (frame.started) {
        if (*p_ != ',') return fault();
        ++p_;
    }
    frame.started = true;
    expect_ = true;
    return true;
}

bool Reader::skip(std::string_view* text) {
    const Kind first = peek();
    if (first == Kind::Invalid) return fault();
    const char* start = p_;
    const std::size_t outer = frames_.size();
    for (;;) {
        switch (peek()) {
            case Kind::Object:
                if (!begin_object()) return false;
                break;
            case Kind::Array:
                if (!begin_array()) return false;
                break;
            case Kind::String: {
                const char* close = nullptr;
                bool escaped = false;
                if (!take_value() || !string_end(close, escaped)) return false;
                p_ = close + 1;
                break;
            }
            case Kind::Number: {
                bool integer = false, negative = false;
                std::uint64_t magnitude = 0;
                if (!take_value() || !number(integer, negative, magnitude)) return false;
                break;
            }
            case Kind::Bool: {
                bool ignored = false;
                if (!boolean(ignored)) return false;
                break;
            }
            case Kind::Null:
                if (!null()) return false;
                break;
            case Kind::Invalid: return fault();
        }
        // On to the next value still inside, closing the containers that end here.
        for (;;) {
            if (frames_.size() == outer) {
                if (text) *text = std::string_view(start, static_cast<std::size_t>(p_ - start));
                return true;
            }
            std::string_view key;
            if (frames_.back().object ? member(key) : element()) break;
            if (!ok_) return false;
        }
    }
}

bool Reader::value(Value& out) {
    std::string_view text;
    if (!skip(&text)) return false;
    auto parsed = parse(text, options_);
    if (!parsed) return fault();
    out = std::move(*parsed);
    return true;
}

bool Reader::end() {
    if (!ok_ || expect_ || !frames_.empty()) return false;
    skip_space();
    return p_ == end_;
}

}  // namespace base::json
