#pragma once
// Strict JSON: one reader, one document model, one writer.
//
//   auto doc = TRY(base::json::parse(text));          // refuses repeated keys, deep nesting,
//   const base::json::Value* v = doc.find("awake");   // bad UTF-8 and trailing garbage
//   std::string out = base::json::write(doc, base::json::Mode::Compact);
//
// The model keeps what a general-purpose DOM throws away and our stored and signed records
// depend on: object members stay in source order, and numbers keep their kind. A literal
// without fraction or exponent that fits 64 bits is an integer (unsigned when non-negative,
// signed when negative); anything else is a float, which also keeps its source text so
// "1.50" is written back as "1.50". An integer literal too large for 64 bits is read as a
// float (with its text), and "-0" is the float -0.0: both as serde_json reads them.
//
// Typed decoding of records lives in json_decode.hpp.

#include "zorva/base/result.hpp"
#include "zorva/base/secure.hpp"

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace base::json {

struct Member;

class Value {
public:
    enum class Kind : std::uint8_t { Null, Bool, Integer, Float, String, Array, Object };
    using Array = std::vector<Value>;
    using Object = std::vector<Member>;  // in source (or insertion) order, keys unique

    Value() noexcept = default;
    Value(std::nullptr_t) noexcept {}
    Value(bool b) noexcept : data_(b) {}
    template <std::integral T>
        requires(!std::same_as<T, bool> && !std::same_as<T, char>)
    Value(T n) noexcept : data_(Integer::of(n)) {}
    Value(double d) : data_(Float{d, {}}) {}
    Value(std::string s) noexcept : data_(std::move(s)) {}
    Value(std::string_view s) : data_(std::string(s)) {}
    Value(const char* s) : data_(std::string(s)) {}
    Value(Array a) noexcept;
    Value(Object o) noexcept;

    // A float that remembers the text it was read from (written back verbatim, except in
    // canonical form). `text` must be a JSON number literal.
    static Value float_with_text(double d, std::string text);

    Value(const Value&);
    Value(Value&&) noexcept;
    Value& operator=(const Value&);
    Value& operator=(Value&&) noexcept;
    ~Value();

    Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
    bool is_null() const noexcept { return kind() == Kind::Null; }
    bool is_bool() const noexcept { return kind() == Kind::Bool; }
    bool is_integer() const noexcept { return kind() == Kind::Integer; }
    bool is_float() const noexcept { return kind() == Kind::Float; }
    bool is_number() const noexcept { return is_integer() || is_float(); }
    bool is_string() const noexcept { return kind() == Kind::String; }
    bool is_array() const noexcept { return kind() == Kind::Array; }
    bool is_object() const noexcept { return kind() == Kind::Object; }

    // Checked by kind: calling the wrong one is a programming error (std::get throws).
    bool as_bool() const { return std::get<bool>(data_); }
    const std::string& as_string() const { return std::get<std::string>(data_); }
    std::string& as_string() { return std::get<std::string>(data_); }
    const Array& as_array() const { return std::get<Array>(data_); }
    Array& as_array() { return std::get<Array>(data_); }
    const Object& as_object() const { return std::get<Object>(data_); }
    Object& as_object() { return std::get<Object>(data_); }

    // Integers: the value when it is an integer that fits the type, otherwise nothing.
    std::optional<std::uint64_t> as_u64() const noexcept;
    std::optional<std::int64_t> as_i64() const noexcept;
    // An integer that is negative (it then fits int64); false for everything else.
    bool is_negative_integer() const noexcept;
    // Any number as a double (integers converted); nothing for other kinds.
    std::optional<double> as_double() const noexcept;
    // A float's kept source text; empty for floats built from a double and for other kinds.
    std::string_view float_text() const noexcept;
    // The text of a number as it is written in compact form ("5", "-3", "1.50", "1e2").
    std::string number_text() const;

    // Object lookup by exact key; nullptr when absent or when this is not an object.
    const Value* find(std::string_view key) const noexcept;
    Value* find(std::string_view key) noexcept;

    // Equality by kind and content: floats compare by value (their text is not compared,
    // 0.0 and -0.0 differ), objects compare member by member in order.
    friend bool operator==(const Value& a, const Value& b) noexcept;

private:
    struct Integer {
        std::uint64_t bits = 0;  // two's complement when negative
        bool negative = false;
        static constexpr Integer from_unsigned(std::uint64_t u) { return {u, false}; }
        static constexpr Integer from_signed(std::int64_t i) { return {static_cast<std::uint64_t>(i), true}; }
        template <class T>
        static constexpr Integer of(T n) {
            if constexpr (std::is_signed_v<T>)
                if (n < 0) return from_signed(n);
            return from_unsigned(static_cast<std::uint64_t>(n));
        }
        bool operator==(const Integer&) const = default;
    };
    struct Float {
        double value = 0;
        std::string text;  // source text, or empty
        // By bits, so that -0.0 differs from 0.0 (they are written differently); NaN equals NaN.
        friend bool operator==(const Float& a, const Float& b) noexcept {
            return std::bit_cast<std::uint64_t>(a.value) == std::bit_cast<std::uint64_t>(b.value) ||
                   (a.value != a.value && b.value != b.value);
        }
    };

    std::variant<std::monostate, bool, Integer, Float, std::string, Array, Object> data_;
};

struct Member {
    std::string key;
    Value value;
    friend bool operator==(const Member&, const Member&) noexcept = default;
};

// Defined here, where Member is complete.
inline Value::Value(Array a) noexcept : data_(std::move(a)) {}
inline Value::Value(Object o) noexcept : data_(std::move(o)) {}
inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;
inline Value::~Value() = default;

// Building helpers: json::object({{"a", 1}, {"b", true}}), json::array({1, "x"}).
Value object(std::initializer_list<Member> members);
Value array(std::initializer_list<Value> elements);

// ---- Reading ---------------------------------------------------------------------------

enum class DuplicateKeys : std::uint8_t {
    Refuse,    // "duplicate field `k`": the default, for every stored record and argument
    KeepLast,  // the later value replaces the earlier one in the first one's place
    KeepAll,   // every member is kept, repeats included, in source order: for documents whose
               // reader refuses repeats in some places and lets the later value win in others
};

enum class OutOfRangeNumbers : std::uint8_t {
    Refuse,   // "number out of range": the default
    AsFloat,  // past the double range an infinite float (no text), below it ±0.0 with its text
};

struct ParseOptions {
    // Containers may nest this deep (the outermost array or object counts 1); deeper input
    // is refused with "recursion limit exceeded". Nesting is kept on the reader's own
    // stacks, never on the call stack, whatever the bound.
    std::size_t max_depth = 128;
    DuplicateKeys duplicate_keys = DuplicateKeys::Refuse;
    OutOfRangeNumbers out_of_range_numbers = OutOfRangeNumbers::Refuse;
    // The text may carry secrets (an input line with a key in it): a text the reader of
    // common forms refuses is read again by that reader in its complete mode, never by
    // nlohmann's lexer, which keeps unwiped copies of what it read and quotes its last
    // token in its message; what was read of a refused text is wiped. The refusals are then
    // the complete reader's short texts ("invalid string", "unexpected end of input", ...).
    bool secret_text = false;
};

// Parses one JSON text (RFC 8259): only whitespace may surround the value, strings must be
// valid UTF-8 (escapes included: no lone surrogates), no byte order mark, no comments.
// Errors are texts: "duplicate field `k`", "recursion limit exceeded",
// "number out of range", "byte order mark not allowed", or the lexer's syntax error
// ("parse error at line L, column C: ...", printable ASCII only). With
// OutOfRangeNumbers::AsFloat a text refused only for such a number is read again by the
// common forms' reader in its complete mode, whose refusals are short texts of its own
// ("invalid number", "unexpected end of input", ...).
[[nodiscard]] Result<Value, std::string> parse(std::string_view text, const ParseOptions& options = {});

namespace detail {
// The same reader without its fast path for common forms: every text goes through
// nlohmann's lexer. For tests that hold the two to the same results.
[[nodiscard]] Result<Value, std::string> parse_reference(std::string_view text, const ParseOptions& options = {});
}  // namespace detail

// ---- Writing ---------------------------------------------------------------------------

enum class Mode : std::uint8_t {
    Compact,     // no whitespace, members in stored order, floats as their kept text
    SortedKeys,  // as Compact, object members by ascending unsigned bytes of their keys
    Canonical,   // the one byte form digests are computed over: sorted keys, floats always
                 // re-formatted from their value (1.0, 1e+16, 5e-324; NaN and infinities null)
};

// Appends the text of `value` to `out`. Cannot fail.
void write_to(std::string& out, const Value& value, Mode mode = Mode::Compact);
[[nodiscard]] std::string write(const Value& value, Mode mode = Mode::Compact);

// Appends `s` as a JSON string: quotes, \" \\ \b \f \n \r \t, other bytes below 0x20 as
// \u00xx (lower case); everything else, "/" and non-ASCII included, copied as is.
void write_string(std::string& out, std::string_view s);

// The same, checking on the way that `s` is UTF-8: one pass over a text that may be large.
// False, with `out` partly written, when it is not.
[[nodiscard]] bool write_string_checked(std::string& out, std::string_view s);

// Shortest round-trip text of a finite double, always marked as a float: "1.0", "1.5",
// "0.00001", and exponent form outside 1e-5 <= |d| < 1e16 ("1e16", "1.5e-7"; with
// `exponent_plus` a "+" on non-negative exponents: "1e+16"). Non-finite gives "null".
std::string format_float(double d, bool exponent_plus = false);

// Writes compact JSON directly, in the order called, for records written member by member
// in their declared order without building a document:
//
//   Writer w;
//   w.begin_object().member("code", code).member("message", message).end_object();
//   std::string text = std::move(w).take();
//
// Misuse (a value where a key is due, unbalanced ends) is a programming error; it is caught
// by assertions in debug builds.
//
// For text that holds secrets (tokens, relay secrets), WipeOnGrowth: room is made ahead of
// every piece, so a block the text outgrows is wiped before it is freed, and the writer's
// own text is wiped when the writer ends; take_secret() hands it over in a SecureString.
struct WipeOnGrowth {};

class Writer {
public:
    Writer() : out_(&own_) {}
    explicit Writer(std::string& out) : out_(&out) {}  // appends to `out`
    explicit Writer(WipeOnGrowth) : out_(&own_), wipe_(true) {}
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    Writer& key(std::string_view k);

    Writer& null();
    Writer& value(std::nullptr_t) { return null(); }
    Writer& value(bool b);
    template <std::integral T>
        requires(!std::same_as<T, bool> && !std::same_as<T, char>)
    Writer& value(T n) {
        if constexpr (std::is_signed_v<T>)
            return signed_value(static_cast<std::int64_t>(n));
        else
            return unsigned_value(static_cast<std::uint64_t>(n));
    }
    Writer& value(double d);
    Writer& value(std::string_view s);
    Writer& value(const std::string& s) { return value(std::string_view(s)); }
    Writer& value(const char* s) { return value(std::string_view(s)); }
    Writer& value(const Value& v);  // in stored member order
    template <class T>
    Writer& value(const std::optional<T>& v) {  // absent is written as null
        return v ? value(*v) : null();
    }
    // JSON text produced elsewhere (for example by another record's writer), copied as is.
    Writer& raw(std::string_view json_text);

    template <class T>
    Writer& member(std::string_view k, const T& v) {
        key(k);
        return value(v);
    }

    const std::string& text() const { return *out_; }
    std::string take() && { return std::move(*out_); }
    // The text in a wiped buffer; the writer's copy is wiped.
    SecureString take_secret() &&;

private:
    Writer& signed_value(std::int64_t n);
    Writer& unsigned_value(std::uint64_t n);
    void before_value();
    // With wipe_: makes room for `extra` more bytes, moving the text to a larger block and
    // wiping the old one.
    void room(std::size_t extra);

    std::string own_;
    std::string* out_;
    bool wipe_ = false;
    // One entry per open container: whether it already holds an element; and, for objects,
    // whether a key was just written.
    std::vector<std::uint8_t> open_;
    bool after_key_ = false;
};

}  // namespace base::json
