#pragma once
// A pull reader over one JSON text, with the document reader's rules (json.hpp).

#include "zorva/base/json.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace base::json {

// The strict reader of json.hpp, pulled value by value, for reading a large text straight
// into records without a document in between: members the caller skips are checked, never
// kept.
//
//   json::Reader r(text);
//   if (!r.begin_object()) ...
//   for (std::string_view key; r.member(key);)
//       if (key == "name") r.string(name); else r.skip();
//   if (!r.end()) ...                     // a fault, or more than white space after the value
//
// Every byte is held to parse()'s rules, those of skipped values included: UTF-8, no NUL,
// no byte order mark, max_depth, repeated keys (DuplicateKeys::Refuse checks them in every
// object; KeepAll leaves them to the caller), nothing but white space after the value. It
// reads a subset of what parse() reads: a \u escape in a key or string, an integer of more
// than 18 digits, a float out of the double range and DuplicateKeys::KeepLast make it
// fault, as does any error of the caller's (a string read where a number is, a value read
// where none is due). A fault is no verdict on the text: the caller reads it again
// with parse() (read_direct in json_direct.hpp does), so every refusal and its text still
// come from parse(). After a fault every call returns false.
class Reader {
public:
    enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object, Invalid };

    explicit Reader(std::string_view text, const ParseOptions& options = {});
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // The kind of the next value, from its first byte; Invalid after a fault.
    Kind peek();

    bool null();
    bool boolean(bool& out);
    // An integer literal (no fraction, no exponent, not "-0") that fits the type.
    bool u64(std::uint64_t& out);
    bool i64(std::int64_t& out);
    // The string's decoded text, in place of what `out` held.
    bool string(std::string& out);
    // The string's text between its quotes, checked but not decoded (see unescape); ESCAPED
    // tells whether it holds an escape.
    bool string_body(std::string_view& body, bool& escaped);

    // Opens an object; then member() gives each key in turn (a view of the text) and the
    // caller reads or skips its value; false at the closing brace (ok() still true) or on
    // a fault.
    bool begin_object();
    bool member(std::string_view& key);
    // The same for arrays: element() is true before each element.
    bool begin_array();
    bool element();

    // Checks one whole value and steps over it; `text`, when given, gets its source text.
    bool skip(std::string_view* text = nullptr);
    // Steps over the next value, which is TEXT (a view into this reader's text, where the
    // value begins) and which the caller has held to every rule of this reader itself: for
    // a form the caller reads faster than the reader would.
    bool skip_checked(std::string_view text);
    // One whole value as a document (what parse() makes of its text).
    bool value(Value& out);

    // True when the value is complete and only white space follows.
    bool end();
    bool ok() const noexcept { return ok_; }

private:
    struct Frame;
    bool fault() noexcept;
    void skip_space() noexcept;
    bool open(bool object);
    bool key(std::string_view& out);
    bool take_value();
    bool close();
    bool literal(std::string_view word);
    bool string_end(const char*& close, bool& escaped);
    bool number(bool& integer, bool& negative, std::uint64_t& magnitude);

    const char* p_;
    const char* end_;
    ParseOptions options_;
    bool ok_ = true;
    bool expect_ = true;  // a value is due: the root, or after member() or element()
    std::vector<Frame> frames_;
    std::vector<std::string_view> keys_;  // of the open objects, when repeats are refused
};

// The closing quote of the string whose opening quote is at OPEN, when the string holds no
// escape and keeps the reader's rules (UTF-8, no control character) up to it; null when it
// does not, or when END comes first.
const char* plain_string_end(const char* open, const char* end) noexcept;

// Decodes a string body that Reader::string_body gave into OUT and gives its length. OUT
// may be the body's own first byte or any byte before it: the text only ever moves towards
// the front, so a large string can be decoded where it stands.
std::size_t unescape(std::string_view body, char* out) noexcept;

}  // namespace base::json
