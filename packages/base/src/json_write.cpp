#include "zorva/base/json.hpp"
#include "zorva/base/json_stream.hpp"

#include "zorva/base/text.hpp"

#include <algorithm>
#include <array>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <bit>
#include <cassert>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace base::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that must be escaped: '"', '\\' and everything below 0x20.
constexpr bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// SWAR tests on eight bytes at once: whether any byte is below 0x20 or at or above 0x80, or
// equals '"' or '\\'. Bodies are mostly plain ASCII, so most words pass in one test.
constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

constexpr std::uint64_t has_zero_byte(std::uint64_t x) { return (x - kOnes) & ~x & kHighs; }

constexpr bool is_plain_word(std::uint64_t x) {
    std::uint64_t below_space = (x - kOnes * 0x20) & ~x & kHighs;
    return ((x & kHighs) | below_space | has_zero_byte(x ^ (kOnes * '"')) | has_zero_byte(x ^ (kOnes * '\\'))) == 0;
}

// The high bit of every byte (of a little-endian word) below 0x20 or equal to '"' or '\\';
// bytes at or above 0x80 pass. Only the bytes above the first marked one may be marked
// wrongly, so the lowest mark is exact.
constexpr std::uint64_t escape_bytes(std::uint64_t x) {
    std::uint64_t below_space = (x - kOnes * 0x20) & ~x & kHighs;
    return below_space | has_zero_byte(x ^ (kOnes * '"')) | has_zero_byte(x ^ (kOnes * '\\'));
}

template <class Int>
void append_integer(std::string& out, Int n) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, r.ptr);
}

// "-", at most 17 digits, a point and "0000" or an exponent ("e-324"), with room over.
constexpr std::size_t kFloatRoom = 32;
char* format_float_to(char* p, double d, bool exponent_plus);

void append_float(std::string& out, double d, bool exponent_plus) {
    char buf[kFloatRoom];
    out.append(buf, format_float_to(buf, d, exponent_plus));
}

// The index of the first byte at or after I that needs an escape, or N. Sixteen bytes at
// a time where the processor has SSE2, then eight, then one: long texts are mostly plain.
std::size_t next_escape(const char* s, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
    const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
    const __m128i below = _mm_set1_epi8(static_cast<char>(0x20 ^ 0x80));  // unsigned < 0x20, biased
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    auto marks = [&](std::size_t at) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at));
        return _mm_or_si128(_mm_cmplt_epi8(_mm_xor_si128(v, bias), below),
                            _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    };
    // Sixty-four bytes with one test while nothing is found.
    for (; i + 64 <= n; i += 64) {
        const __m128i any = _mm_or_si128(_mm_or_si128(marks(i), marks(i + 16)), _mm_or_si128(marks(i + 32), marks(i + 48)));
        if (_mm_movemask_epi8(any) != 0) break;
    }
    for (; i + 16 <= n; i += 16)
        if (const int mask = _mm_movemask_epi8(marks(i))) return i + std::size_t(std::countr_zero(unsigned(mask)));
#endif
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, s + i, 8);
        // The lowest marked byte is exactly the first one that needs an escape.
        if (const std::uint64_t escapes = escape_bytes(word)) return i + std::size_t(std::countr_zero(escapes) / 8);
    }
    for (; i < n; ++i)
        if (needs_escape(static_cast<unsigned char>(s[i]))) return i;
    return n;
}

// The second byte of the two-byte escape of C ("\\n" for a line feed), or 0 where C is
// written "\\u00xx" or not escaped at all.
constexpr auto kShortEscapes = [] {
    std::array<char, 256> table{};
    table['"'] = '"';
    table['\\'] = '\\';
    table['\b'] = 'b';
    table['\f'] = 'f';
    table['\n'] = 'n';
    table['\r'] = 'r';
    table['\t'] = 't';
    return table;
}();

// Writes the escape of C, a byte that needs one, at P; gives the end.
inline char* write_escape(char* p, unsigned char c) {
    p[0] = '\\';
    if (const char e = kShortEscapes[c]) {
        p[1] = e;
        return p + 2;
    }
    std::memcpy(p + 1, "u00", 3);
    p[4] = kHex[c >> 4];
    p[5] = kHex[c & 0xF];
    return p + 6;
}

void append_escape(std::string& out, unsigned char c) {
    char escape[6];
    out.append(escape, static_cast<std::size_t>(write_escape(escape, c) - escape));
}

// Where a run of blocks stopped: the output's end and the next byte to read.
struct Cursor {
    char* p;
    std::size_t i;
};

#if defined(__SSE2__)
// The escaped text of S is written at P sixteen bytes at a time, in one pass: a plain block
// is copied whole; in a block with escapes, each plain run is copied as sixteen bytes and
// the escape written over what went past it. The blocks follow each other whatever they
// hold, so the next one is read while this one is written. Neither reading nor writing
// passes its end: the blocks stop 32 bytes before the end of S, and at most six bytes were
// written for each byte read, so while sixteen bytes are left to read, more than sixteen
// bytes of room are left.
struct Blocks {
    const char* s;
    __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
    __m128i below = _mm_set1_epi8(static_cast<char>(0x20 ^ 0x80));  // unsigned < 0x20, biased
    __m128i quote = _mm_set1_epi8('"');
    __m128i backslash = _mm_set1_epi8('\\');

    __m128i load(std::size_t at) const { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at)); }
    static void store(char* at, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(at), v); }
    // The bytes that need an escape, as one bit each.
    unsigned marks(__m128i v) const {
        const __m128i controls = _mm_cmplt_epi8(_mm_xor_si128(v, bias), below);
        return unsigned(_mm_movemask_epi8(
            _mm_or_si128(controls, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)))));
    }
    // One block with MASK marking its escapes, an escape at a time.
    char* one_by_one(char* p, std::size_t i, unsigned mask) const {
        std::size_t from = 0;  // the first byte of the block not written yet
        do {
            const std::size_t at = std::size_t(std::countr_zero(mask));
            mask &= mask - 1;
            store(p, load(i + from));
            p = write_escape(p + (at - from), static_cast<unsigned char>(s[i + at]));
            from = at + 1;
        } while (mask != 0);
        store(p, load(i + from));
        return p + (16 - from);
    }
    // The same over 32 bytes (two blocks, MASK of 32 bits): plain runs up to 31 bytes are
    // copied as 32. Reads reach 64 bytes past I.
    char* one_by_one_wide(char* p, std::size_t i, std::uint32_t mask) const {
        std::size_t from = 0;
        do {
            const std::size_t at = std::size_t(std::countr_zero(mask));
            mask &= mask - 1;
            store(p, load(i + from));
            store(p + 16, load(i + from + 16));
            p = write_escape(p + (at - from), static_cast<unsigned char>(s[i + at]));
            from = at + 1;
        } while (mask != 0);
        store(p, load(i + from));
        store(p + 16, load(i + from + 16));
        return p + (32 - from);
    }
};

Cursor escape_blocks(char* p, const char* s, std::size_t n) {
    const Blocks b{s};
    std::size_t i = 0;
    // Two blocks at a time while 64 bytes are left: text with escapes in most blocks (code)
    // takes one branch per 32 bytes, not two.
    for (; i + 64 <= n; i += 32) {
        const __m128i v = b.load(i), w = b.load(i + 16);
        const std::uint32_t mask = b.marks(v) | b.marks(w) << 16;
        if (mask == 0) {
            Blocks::store(p, v);
            Blocks::store(p + 16, w);
            p += 32;
            continue;
        }
        p = b.one_by_one_wide(p, i, mask);
    }
    for (; i + 32 <= n; i += 16) {
        const __m128i v = b.load(i);
        const unsigned mask = b.marks(v);
        if (mask == 0) {
            Blocks::store(p, v);
            p += 16;
            continue;
        }
        p = b.one_by_one(p, i, mask);
    }
    return {p, i};
}

#endif

// Copies the N bytes at S to P and moves P past them when none needs an escape (N below 32
// here); else leaves P. Reads and writes stay within the N bytes.
[[gnu::always_inline]] inline bool copy_if_plain(char*& p, const char* s, std::size_t n) {
#if defined(__SSE2__)
    if (n >= 16) {
        const Blocks b{s};
        const __m128i head = b.load(0), tail = b.load(n - 16);
        if ((b.marks(head) | b.marks(tail)) != 0) return false;
        Blocks::store(p, head);
        Blocks::store(p + n - 16, tail);
        p += n;
        return true;
    }
#endif
    if (n >= 8) {
        std::uint64_t head, tail;
        std::memcpy(&head, s, 8);
        std::memcpy(&tail, s + n - 8, 8);
        if ((escape_bytes(head) | escape_bytes(tail)) != 0) return false;
        std::memcpy(p, &head, 8);
        std::memcpy(p + n - 8, &tail, 8);
        p += n;
        return true;
    }
    if (n >= 4) {
        std::uint32_t head, tail;
        std::memcpy(&head, s, 4);
        std::memcpy(&tail, s + n - 4, 4);
        if (escape_bytes(std::uint64_t(tail) << 32 | head) != 0) return false;
        std::memcpy(p, &head, 4);
        std::memcpy(p + n - 4, &tail, 4);
        p += n;
        return true;
    }
    for (std::size_t k = 0; k < n; ++k)
        if (needs_escape(static_cast<unsigned char>(s[k]))) return false;
    if (n != 0) std::memcpy(p, s, n);  // an empty text may have no address
    p += n;
    return true;
}

// Writes the escaped text of PART at P (room for six bytes per input byte); gives the end.
char* escape_into(char* p, std::string_view part) {
    const char* s = part.data();
    const std::size_t n = part.size();
    std::size_t i = 0;
#if defined(__SSE2__)
    const Cursor blocks = escape_blocks(p, s, n);
    p = blocks.p;
    i = blocks.i;
#endif
    // A rest without escapes (most short texts: keys, names) is copied by two loads that
    // overlap in the middle, with no step per byte.
    if (copy_if_plain(p, s + i, n - i)) return p;
    // Else eight bytes at a time, copied before they are looked at as above.
    while (i + 8 <= n) {
        std::uint64_t word;
        std::memcpy(&word, s + i, 8);
        std::memcpy(p, &word, 8);
        // The lowest marked byte is exactly the first one that needs an escape.
        const std::uint64_t escapes = escape_bytes(word);
        if (escapes == 0) {
            i += 8;
            p += 8;
            continue;
        }
        const std::size_t plain = std::size_t(std::countr_zero(escapes) / 8);
        p = write_escape(p + plain, static_cast<unsigned char>(s[i + plain]));
        i += plain + 1;
    }
    for (; i < n; ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (needs_escape(c)) p = write_escape(p, c);
        else *p++ = char(c);
    }
    return p;
}

}  // namespace

void write_string(std::string& out, std::string_view s) {
    // In pieces, each written straight into room made for its worst case, so a large text
    // never needs six times its size at once.
    constexpr std::size_t kPiece = 16 * 1024;
    out += '"';
    for (std::size_t at = 0; at < s.size(); at += kPiece) {
        std::string_view part = s.substr(at, kPiece);
        const std::size_t old = out.size();
        // Where the room for the worst case is there already, in one pass that copies and
        // escapes together.
        if (out.capacity() - old >= 6 * part.size()) {
            out.resize_and_overwrite(old + 6 * part.size(),
                                     [&](char* p, std::size_t) { return std::size_t(escape_into(p + old, part) - p); });
            continue;
        }
        // A piece with nothing to escape is copied as it is, into no more room than it takes:
        // a text the caller made room for is then written without growing.
        if (next_escape(part.data(), 0, part.size()) == part.size()) {
            out.append(part);
            continue;
        }
        out.resize_and_overwrite(old + 6 * part.size(),
                                 [&](char* p, std::size_t) { return std::size_t(escape_into(p + old, part) - p); });
    }
    out += '"';
}

// Appends `s` as a JSON string, exactly as the JSON writer would, while checking that it is
// UTF-8: one pass over a body that may be 16 MiB. False (and `out` partly written) when not.
bool write_string_checked(std::string& out, std::string_view s) {
    out += '"';
    std::size_t run = 0, i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        if (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, s.data() + i, 8);
            if (is_plain_word(word)) {
                i += 8;
                continue;
            }
        }
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            Utf8Step step = decode_scalar(s.substr(i));
            if (!step.valid) return false;
            i += step.length;
        } else if (needs_escape(c)) {
            out.append(s.data() + run, i - run);
            append_escape(out, c);
            run = ++i;
        } else {
            ++i;
        }
    }
    out.append(s.data() + run, n - run);
    out += '"';
    return true;
}

namespace {

// Writes the text of format_float at P, which has room for kFloatRoom bytes; gives the end.
// No allocation: a canonical turn holds a float in every item.

char* format_float_to(char* p, double d, bool exponent_plus) {
    if (!std::isfinite(d)) {
        std::memcpy(p, "null", 4);
        return p + 4;
    }
    // Shortest round-trip digits come from to_chars in scientific form ("-1.25e+02"); they
    // are then laid out the way serde_json (ryu) lays them out.
    char buf[40];
    const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    const char* at = buf;
    if (*at == '-') {
        *p++ = '-';
        ++at;
    }
    const char* const e_at = std::find(at, static_cast<const char*>(r.ptr), 'e');
    char digits[24];
    int length = 0;
    for (; at < e_at; ++at)
        if (*at != '.') digits[length++] = *at;
    const char* exponent_at = e_at + 1;
    if (*exponent_at == '+') ++exponent_at;
    int exponent = 0;
    std::from_chars(exponent_at, r.ptr, exponent);
    const int point = exponent + 1;  // digits before the decimal point
    auto put = [&p](const char* from, int count) {
        std::memcpy(p, from, std::size_t(count));
        p += count;
    };

    if (length <= point && point <= 16) {
        put(digits, length);
        std::memset(p, '0', std::size_t(point - length));
        p += point - length;
        put(".0", 2);
    } else if (0 < point && point <= 16) {
        put(digits, point);
        *p++ = '.';
        put(digits + point, length - point);
    } else if (-5 < point && point <= 0) {
        put("0.", 2);
        std::memset(p, '0', std::size_t(-point));
        p += -point;
        put(digits, length);
    } else {
        *p++ = digits[0];
        if (length > 1) {
            *p++ = '.';
            put(digits + 1, length - 1);
        }
        *p++ = 'e';
        if (exponent >= 0 && exponent_plus) *p++ = '+';
        p = std::to_chars(p, p + 8, exponent).ptr;
    }
    return p;
}

// The sorting stack of the document writer, kept per thread between writes: a turn is
// written an item at a time, and a fresh stack would be allocated and grown for each. Each
// object uses the entries above those it found and takes them off again, so a writer that
// runs while another is mid-way (a consumer of streamed text that writes JSON) leaves the
// other's entries as they were.
constexpr std::size_t kKeptOrder = 4096;
std::vector<const Member*>& order_scratch() {
    thread_local std::vector<const Member*> order;
    return order;
}

struct StringOut {
    std::string& s;
    void put(char c) { s += c; }
    void put(std::string_view text) { s += text; }
    template <class Int>
    void integer(Int n) {
        append_integer(s, n);
    }
    void floating(double d, bool exponent_plus) { append_float(s, d, exponent_plus); }
    void string(std::string_view text) { write_string(s, text); }
};

// The document writer, over an output: StringOut appends to a string, StreamOut feeds a
// StreamWriter. Both take the same calls, so both write the same bytes.
template <class Out>
class DomWriter {
public:
    DomWriter(Out out, Mode mode) : out_(out), mode_(mode), order_(order_scratch()) {}
    ~DomWriter() {
        if (order_.empty() && order_.capacity() > kKeptOrder) std::vector<const Member*>().swap(order_);  // keep no large block
    }
    DomWriter(const DomWriter&) = delete;
    DomWriter& operator=(const DomWriter&) = delete;

    void value(const Value& v) {
        switch (v.kind()) {
            case Value::Kind::Null: out_.put("null"); return;
            case Value::Kind::Bool: out_.put(v.as_bool() ? "true" : "false"); return;
            case Value::Kind::Integer:
                if (v.is_negative_integer())
                    out_.integer(*v.as_i64());
                else
                    out_.integer(*v.as_u64());
                return;
            case Value::Kind::Float:
                if (mode_ != Mode::Canonical && !v.float_text().empty())
                    out_.put(v.float_text());
                else
                    out_.floating(*v.as_double(), mode_ == Mode::Canonical);
                return;
            case Value::Kind::String: out_.string(v.as_string()); return;
            case Value::Kind::Array: array(v.as_array()); return;
            case Value::Kind::Object:
                if (mode_ == Mode::Compact)
                    object_in_order(v.as_object());
                else
                    object_sorted(v.as_object());
                return;
        }
    }

private:
    void array(const Value::Array& a) {
        out_.put('[');
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (i) out_.put(',');
            value(a[i]);
        }
        out_.put(']');
    }

    void member(const Member& m) {
        out_.string(m.key);
        out_.put(':');
        value(m.value);
    }

    void object_in_order(const Value::Object& o) {
        out_.put('{');
        for (std::size_t i = 0; i < o.size(); ++i) {
            if (i) out_.put(',');
            member(o[i]);
        }
        out_.put('}');
    }

    // Members are sorted by reference in one scratch stack shared by all nesting levels;
    // indices, not iterators, because nested objects grow the stack. Each object takes its
    // entries off again however it ends.
    void object_sorted(const Value::Object& o) {
        const std::size_t base = order_.size();
        const struct Unwind {
            std::vector<const Member*>& order;
            std::size_t base;
            ~Unwind() { order.resize(base); }
        } unwind{order_, base};
        for (const Member& m : o) order_.push_back(&m);
        // std::string_view compares as unsigned bytes, a shorter prefix first. Most objects
        // have a handful of members: an insertion sort (stable too) needs no scratch block.
        // Keys mostly differ in their first byte, which is compared before the rest.
        auto before = [](const Member* a, const Member* b) {
            const std::string_view x = a->key, y = b->key;
            if (!x.empty() && !y.empty() && x[0] != y[0]) return static_cast<unsigned char>(x[0]) < static_cast<unsigned char>(y[0]);
            return x < y;
        };
        if (o.size() <= 16) {
            // Each member is held aside while the greater ones before it move up one.
            for (std::size_t i = base + 1; i < order_.size(); ++i) {
                const Member* const m = order_[i];
                std::size_t j = i;
                for (; j > base && before(m, order_[j - 1]); --j) order_[j] = order_[j - 1];
                order_[j] = m;
            }
        } else {
            std::stable_sort(order_.begin() + std::ptrdiff_t(base), order_.end(), before);
        }
        out_.put('{');
        for (std::size_t i = 0; i < o.size(); ++i) {
            if (i) out_.put(',');
            member(*order_[base + i]);
        }
        out_.put('}');
    }

    Out out_;
    Mode mode_;
    std::vector<const Member*>& order_;
};

}  // namespace

namespace detail {

struct StreamOut {
    StreamWriter& w;
    void put(char c) { w.put(c); }
    void put(std::string_view text) { w.raw(text); }
    template <class Int>
    void integer(Int n) {
        char* p = w.room(24);
        w.wrote_to(std::to_chars(p, p + 24, n).ptr);
    }
    void floating(double d, bool exponent_plus) { w.wrote_to(format_float_to(w.room(kFloatRoom), d, exponent_plus)); }
    void string(std::string_view text) {
        // Keys and names mostly: below 32 plain bytes they are copied here, without a call.
        if (text.size() < 32) {
            char* p = w.room(text.size() + 2);
            *p = '"';
            char* q = p + 1;
            if (copy_if_plain(q, text.data(), text.size())) {
                *q++ = '"';
                w.wrote_to(q);
                return;
            }
        }
        w.string(text);
    }
};

}  // namespace detail

StreamWriter& StreamWriter::raw(std::string_view json_text) {
    if (json_text.size() <= kPiece) {
        char* p = room(json_text.size());
        std::memcpy(p, json_text.data(), json_text.size());
        wrote_to(p + json_text.size());
    } else {
        flush();
        sink_.take_lasting(json_text);
    }
    return *this;
}

// A string in parts of at most kPiece bytes, each read once more right before it is
// written or handed over: a part that starts with a long run without escapes goes to the
// consumer as it lies, up to the run's end; any other part is escaped into the buffer.
StreamWriter& StreamWriter::string(std::string_view s) {
    const char* const text = s.data();
    const std::size_t n = s.size();
    if (n < kDirectRun) {  // keys, names, numbers as text: quotes and all in one go
        char* p = room(6 * n + 2);
        *p++ = '"';
        p = escape_into(p, s);
        *p++ = '"';
        wrote_to(p);
        return *this;
    }
    put('"');
    std::size_t i = 0;
    while (i < n) {
        const std::size_t part = std::min(n - i, kPiece);
        if (part >= kDirectRun) {
            const std::size_t run = next_escape(text, i, i + part) - i;
            if (run >= kDirectRun) {
                flush();
                sink_.take_lasting(s.substr(i, run));
                i += run;
                continue;
            }
        }
        wrote_to(escape_into(room(6 * part), s.substr(i, part)));
        i += part;
    }
    put('"');
    return *this;
}

StreamWriter& StreamWriter::value(const Value& v, Mode mode) {
    DomWriter<detail::StreamOut>(detail::StreamOut{*this}, mode).value(v);
    return *this;
}

void StreamWriter::flush() {
    if (used_ == 0) return;
    const std::size_t used = std::exchange(used_, 0);
    sink_.take(std::string_view(buffer_, used));
}

namespace {

}  // namespace

std::string format_float(double d, bool exponent_plus) {
    char buf[kFloatRoom];
    return std::string(buf, format_float_to(buf, d, exponent_plus));
}

void write_to(std::string& out, const Value& value, Mode mode) { DomWriter<StringOut>(StringOut{out}, mode).value(value); }

std::string write(const Value& value, Mode mode) {
    std::string out;
    write_to(out, value, mode);
    return out;
}

// ---- Writer ------------------------------------------------------------------------------

namespace {
constexpr std::uint8_t kObject = 1, kArray = 2, kHasElement = 4;
}

// An upper bound of the compact text of `v`: six bytes a string byte (a \\u escape), and
// room for separators.
static std::size_t written_bound(const Value& v) {
    if (v.is_string()) return 6 * v.as_string().size() + 3;
    if (v.is_array()) {
        std::size_t total = 3;
        for (const auto& element : v.as_array()) total += written_bound(element) + 1;
        return total;
    }
    if (v.is_object()) {
        std::size_t total = 3;
        for (const auto& member : v.as_object()) total += 6 * member.key.size() + 4 + written_bound(member.value);
        return total;
    }
    if (v.is_float()) return std::max<std::size_t>(v.float_text().size(), 48);
    return 48;  // literals and integers
}

Writer::~Writer() {
    if (wipe_) wipe(own_);
}

SecureString Writer::take_secret() && {
    SecureString out(*out_);
    wipe(*out_);
    return out;
}

void Writer::room(std::size_t extra) {
    if (!wipe_) return;
    std::size_t need = out_->size() + extra;
    if (need <= out_->capacity()) return;
    std::string larger;
    larger.reserve(std::max(need, 2 * out_->capacity()));
    larger.append(*out_);
    wipe(*out_);
    out_->swap(larger);
}

void Writer::before_value() {
    if (open_.empty()) return;
    std::uint8_t& top = open_.back();
    if (top & kObject) {
        assert(after_key_ && "a value in an object needs a key first");
        after_key_ = false;
        return;
    }
    if (top & kHasElement) *out_ += ',';
    top |= kHasElement;
}

Writer& Writer::key(std::string_view k) {
    room(6 * k.size() + 4);
    assert(!open_.empty() && (open_.back() & kObject) && !after_key_);
    if (open_.back() & kHasElement) *out_ += ',';
    open_.back() |= kHasElement;
    write_string(*out_, k);
    *out_ += ':';
    after_key_ = true;
    return *this;
}

Writer& Writer::begin_object() {
    room(2);
    before_value();
    *out_ += '{';
    open_.push_back(kObject);
    return *this;
}

Writer& Writer::end_object() {
    room(1);
    assert(!open_.empty() && (open_.back() & kObject) && !after_key_);
    open_.pop_back();
    *out_ += '}';
    return *this;
}

Writer& Writer::begin_array() {
    room(2);
    before_value();
    *out_ += '[';
    open_.push_back(kArray);
    return *this;
}

Writer& Writer::end_array() {
    room(1);
    assert(!open_.empty() && (open_.back() & kArray));
    open_.pop_back();
    *out_ += ']';
    return *this;
}

Writer& Writer::null() {
    room(5);
    before_value();
    *out_ += "null";
    return *this;
}

Writer& Writer::value(bool b) {
    room(6);
    before_value();
    *out_ += b ? "true" : "false";
    return *this;
}

Writer& Writer::signed_value(std::int64_t n) {
    room(24);
    before_value();
    append_integer(*out_, n);
    return *this;
}

Writer& Writer::unsigned_value(std::uint64_t n) {
    room(24);
    before_value();
    append_integer(*out_, n);
    return *this;
}

Writer& Writer::value(double d) {
    room(48);
    before_value();
    append_float(*out_, d, false);
    return *this;
}

Writer& Writer::value(std::string_view s) {
    room(6 * s.size() + 3);
    before_value();
    write_string(*out_, s);
    return *this;
}

Writer& Writer::value(const Value& v) {
    room(written_bound(v) + 1);
    before_value();
    write_to(*out_, v, Mode::Compact);
    return *this;
}

Writer& Writer::raw(std::string_view json_text) {
    room(json_text.size() + 1);
    before_value();
    *out_ += json_text;
    return *this;
}

}  // namespace base::json
