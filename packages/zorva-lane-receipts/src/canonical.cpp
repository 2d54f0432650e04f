#include "zorva/lane_receipts/canonical.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <vector>

namespace lane_receipts {

namespace {

// The reader keeps "-0" as the float -0.0 (with its text); evidence reads it as the integer
// it is written as.
void integer_negative_zeros(Value& value) {
    switch (value.kind()) {
        case Value::Kind::Float:
            if (value.float_text() == "-0") value = Value(std::int64_t{0});
            return;
        case Value::Kind::Array:
            for (Value& element : value.as_array()) integer_negative_zeros(element);
            return;
        case Value::Kind::Object:
            for (auto& member : value.as_object()) integer_negative_zeros(member.value);
            return;
        default: return;
    }
}

// ---- the reader of texts the common reader refuses for a number out of range -------------------

// The common reader refuses a number past the double range, where evidence reads it as a
// float. This reader takes the same texts as the common one (RFC 8259, UTF-8 checked,
// nothing after the value) and builds the same values, every number included; it runs only
// for texts the common reader refused for such a number. It keeps its open containers on
// a stack of its own, so nesting never deepens the call stack.
class EvidenceReader {
public:
    explicit EvidenceReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    base::Result<Value, std::string> run() {
        std::vector<Frame> open;
        skip_space();
        for (;;) {
            if (p_ == end_) return refuse("unexpected end of input");
            Value value;
            if (*p_ == '{' || *p_ == '[') {
                const bool object = *p_ == '{';
                if (open.size() >= kEvidenceMaxDepth) return refuse(std::string(kEvidenceTooDeep));
                ++p_;
                skip_space();
                if (p_ != end_ && *p_ == (object ? '}' : ']')) {
                    ++p_;
                    value = object ? Value(Value::Object{}) : Value(Value::Array{});
                } else {
                    open.push_back(Frame{object});
                    if (object && !member_key(open.back())) return refuse("invalid object member");
                    continue;
                }
            } else {
                auto scalar = read_scalar();
                if (!scalar) return base::fail(std::move(scalar.error()));
                value = std::move(*scalar);
            }
            // Put the value in its container and close every container it completes.
            for (;;) {
                if (open.empty()) {
                    skip_space();
                    if (p_ != end_) return refuse("unexpected text after the value");
                    return value;
                }
                Frame& frame = open.back();
                frame.put(std::move(value));
                skip_space();
                if (p_ == end_) return refuse("unexpected end of input");
                if (*p_ == ',') {
                    ++p_;
                    skip_space();
                    if (frame.object && !member_key(frame)) return refuse("invalid object member");
                    break;
                }
                if (*p_ != (frame.object ? '}' : ']')) return refuse("expected ',' or the container's end");
                ++p_;
                value = frame.object ? Value(std::move(frame.members)) : Value(std::move(frame.values));
                open.pop_back();
            }
        }
    }

private:
    static constexpr std::size_t npos = std::size_t(-1);
    static constexpr std::size_t kLinearScanLimit = 16;

    struct Frame {
        bool object = false;
        Value::Array values{};
        Value::Object members{};
        std::size_t replace = npos;  // the member a repeated key's value goes to
        std::unordered_map<std::string, std::size_t> index{};  // large objects only

        void put(Value v) {
            if (!object) {
                values.push_back(std::move(v));
            } else if (replace != npos) {
                members[replace].value = std::move(v);
                replace = npos;
            } else {
                members.back().value = std::move(v);
            }
        }
        void add_key(std::string key) {
            std::size_t existing = npos;
            if (members.size() < kLinearScanLimit) {
                for (std::size_t i = 0; i < members.size(); ++i)
                    if (members[i].key == key) existing = i;
            } else {
                if (index.empty())
                    for (std::size_t i = 0; i < members.size(); ++i) index.emplace(members[i].key, i);
                if (auto it = index.find(key); it != index.end()) existing = it->second;
            }
            if (existing != npos) {
                replace = existing;
                return;
            }
            if (!index.empty()) index.emplace(key, members.size());
            members.push_back(base::json::Member{std::move(key), Value()});
        }
    };

    static base::Result<Value, std::string> refuse(std::string text) { return base::fail(std::move(text)); }
    static bool digit(char c) { return c >= '0' && c <= '9'; }

    void skip_space() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    bool member_key(Frame& frame) {
        if (p_ == end_ || *p_ != '"') return false;
        std::string key;
        if (!read_string(key)) return false;
        skip_space();
        if (p_ == end_ || *p_ != ':') return false;
        ++p_;
        skip_space();
        frame.add_key(std::move(key));
        return true;
    }

    base::Result<Value, std::string> read_scalar() {
        switch (*p_) {
            case '"': {
                std::string s;
                if (!read_string(s)) return refuse("invalid string");
                return Value(std::move(s));
            }
            case 't': return literal("true") ? base::Result<Value, std::string>(Value(true)) : refuse("invalid literal");
            case 'f': return literal("false") ? base::Result<Value, std::string>(Value(false)) : refuse("invalid literal");
            case 'n': return literal("null") ? base::Result<Value, std::string>(Value()) : refuse("invalid literal");
            default: return read_number();
        }
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
        p_ += word.size();
        return true;
    }

    // Well-formed UTF-8 (Unicode table 3-7): the length of the sequence at p_, or 0.
    std::size_t utf8_length() const {
        const auto* s = reinterpret_cast<const unsigned char*>(p_);
        const auto available = static_cast<std::size_t>(end_ - p_);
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

    static void append_utf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }

    bool read_string(std::string& out) {
        ++p_;  // the opening quote
        for (;;) {
            if (p_ == end_) return false;
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c == '\\') {
                if (++p_ == end_) return false;
                const char e = *p_++;
                switch (e) {
                    case '"': out.push_back('"'); break;
                    case '\\': out.push_back('\\'); break;
                    case '/': out.push_back('/'); break;
                    case 'b': out.push_back('\b'); break;
                    case 'f': out.push_back('\f'); break;
                    case 'n': out.push_back('\n'); break;
                    case 'r': out.push_back('\r'); break;
                    case 't': out.push_back('\t'); break;
                    case 'u': {
                        unsigned cp = 0;
                        if (!hex4(cp)) return false;
                        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate alone
                        if (cp >= 0xD800 && cp <= 0xDBFF) {
                            unsigned low = 0;
                            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
                            p_ += 2;
                            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        }
                        append_utf8(out, cp);
                        break;
                    }
                    default: return false;
                }
                continue;
            }
            if (c < 0x20) return false;
            if (c < 0x80) {
                out.push_back(static_cast<char>(c));
                ++p_;
                continue;
            }
            const std::size_t length = utf8_length();
            if (length == 0) return false;
            out.append(p_, length);
            p_ += length;
        }
    }

    base::Result<Value, std::string> read_number() {
        const char* start = p_;
        const bool negative = *p_ == '-';
        if (negative) ++p_;
        if (p_ == end_ || !digit(*p_)) return refuse("invalid number");
        // The decimal exponent of the first significant digit, to tell an overflow from an
        // underflow; saturating, as the exponent's digits may be many.
        int64_t leading = 0;
        bool significant = false;
        if (*p_ == '0') {
            ++p_;
            if (p_ != end_ && digit(*p_)) return refuse("invalid number");  // a leading zero
        } else {
            significant = true;
            while (p_ != end_ && digit(*p_)) {
                if (leading < (int64_t{1} << 40)) ++leading;
                ++p_;
            }
            --leading;
        }
        bool integer = true;
        if (p_ != end_ && *p_ == '.') {
            integer = false;
            ++p_;
            if (p_ == end_ || !digit(*p_)) return refuse("invalid number");
            int64_t position = 0;
            while (p_ != end_ && digit(*p_)) {
                if (position > -(int64_t{1} << 40)) --position;
                if (!significant && *p_ != '0') {
                    significant = true;
                    leading = position;
                }
                ++p_;
            }
        }
        int64_t exponent = 0;
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            integer = false;
            ++p_;
            bool minus = false;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) minus = *p_++ == '-';
            if (p_ == end_ || !digit(*p_)) return refuse("invalid number");
            while (p_ != end_ && digit(*p_)) {
                if (exponent < (int64_t{1} << 40)) exponent = exponent * 10 + (*p_ - '0');
                ++p_;
            }
            if (minus) exponent = -exponent;
        }
        const std::string_view text(start, static_cast<std::size_t>(p_ - start));
        if (integer) {
            if (!negative) {
                uint64_t u = 0;
                auto [end, error] = std::from_chars(start, p_, u);
                if (error == std::errc() && end == p_) return Value(u);
            } else {
                int64_t i = 0;
                auto [end, error] = std::from_chars(start, p_, i);
                if (error == std::errc() && end == p_) return Value(i);  // "-0" is the integer 0
            }
        }
        double d = 0;
        auto [end, error] = std::from_chars(start, p_, d, std::chars_format::general);
        if (error == std::errc::result_out_of_range) {
            if (significant && leading + exponent > 0) {
                d = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
                return Value(d);  // no text: it is written as the infinite float it is (null)
            }
            d = negative ? -0.0 : 0.0;
        } else if (error != std::errc() || end != p_) {
            return refuse("invalid number");
        }
        return Value::float_with_text(d, std::string(text));
    }

    const char* p_;
    const char* end_;
};

}  // namespace

void write_canonical_json(const Value& value, std::string& out) {
    base::json::write_to(out, value, base::json::Mode::Canonical);
}

std::string canonical_json(const Value& value) {
    std::string out;
    write_canonical_json(value, out);
    return out;
}

base::Result<Value, std::string> parse_evidence_json(std::string_view text) {
    base::json::ParseOptions options;
    options.duplicate_keys = base::json::DuplicateKeys::KeepLast;
    options.max_depth = kEvidenceMaxDepth;
    auto parsed = base::json::parse(text, options);
    if (!parsed && parsed.error() == "number out of range") return EvidenceReader(text).run();
    Value value = TRY(std::move(parsed));
    if (text.find("-0") != std::string_view::npos) integer_negative_zeros(value);
    return value;
}

}  // namespace lane_receipts
