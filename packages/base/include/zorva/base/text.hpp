#pragma once
// UTF-8 text: validation, lossy decoding, scalar iteration, White_Space and control
// characters, cutting by scalar count, UTF-16 length.
//
// Texts are std::string / std::string_view holding UTF-8 bytes. Functions that count or
// cut scalars read invalid sequences the way `utf8_lossy` does (one U+FFFD per maximal
// subpart), so they never fail and never split a valid character; on valid UTF-8 their
// results are plain prefixes of the input.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

inline constexpr char32_t kReplacementCharacter = U'\uFFFD';

// One step of decoding: the scalar at the front of a text and how many bytes it took.
// An invalid sequence yields U+FFFD with `valid` false and `length` the length of its
// maximal subpart (1 to 3 bytes), the Unicode / WHATWG practice.
struct Utf8Step {
    char32_t scalar;
    uint8_t length;
    bool valid;
};

// Decodes the scalar at the front of `text`. Precondition: `text` is not empty.
[[nodiscard]] Utf8Step decode_scalar(std::string_view text);

[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// The bytes read as UTF-8, each maximal invalid subpart replaced by U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

// Appends the UTF-8 form of a scalar value (surrogates and values above U+10FFFF are
// written as U+FFFD).
void append_utf8(std::string& out, char32_t scalar);

// Iterates the scalar values of a text, lossily:  for (char32_t c : Scalars(text)) ...
class Scalars {
public:
    explicit Scalars(std::string_view text) : text_(text) {}

    class iterator {
    public:
        using value_type = char32_t;
        using difference_type = std::ptrdiff_t;
        iterator() = default;
        iterator(std::string_view text, size_t pos) : text_(text), pos_(pos) {}
        char32_t operator*() const { return decode_scalar(text_.substr(pos_)).scalar; }
        iterator& operator++() {
            pos_ += decode_scalar(text_.substr(pos_)).length;
            return *this;
        }
        iterator operator++(int) {
            iterator before = *this;
            ++*this;
            return before;
        }
        // Byte offset of the current scalar in the text.
        size_t offset() const { return pos_; }
        bool operator==(const iterator& other) const { return pos_ == other.pos_; }

    private:
        std::string_view text_;
        size_t pos_ = 0;
    };

    iterator begin() const { return {text_, 0}; }
    iterator end() const { return {text_, text_.size()}; }

private:
    std::string_view text_;
};

// Unicode White_Space (25 code points): U+0009-000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000-200A, U+2028, U+2029, U+202F, U+205F, U+3000.
[[nodiscard]] bool is_white_space(char32_t c);

// Control characters (general category Cc): U+0000-001F and U+007F-009F.
[[nodiscard]] bool is_control(char32_t c);

// The text without leading and trailing White_Space.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

// Number of scalar values (an invalid subpart counts as one).
[[nodiscard]] size_t scalar_count(std::string_view text);

// Length in UTF-16 code units: a scalar above U+FFFF counts 2, every other scalar 1
// (an invalid subpart counts 1, as its U+FFFD would).
[[nodiscard]] size_t utf16_length(std::string_view text);

// The first `n` scalars of the text (all of it when it has at most n).
[[nodiscard]] std::string cut_scalars(std::string_view text, size_t n);

// A text of at most `n` scalars counting the ellipsis: a text of more than n scalars
// becomes its first n-1 scalars and "…" (U+2026), exactly n in all; n = 0 gives "".
// Used for log fields that must fit a fixed width.
[[nodiscard]] std::string cut_scalars_ellipsis_within(std::string_view text, size_t n);

// A text of more than `n` scalars becomes its first n scalars followed by "…" (n + 1
// scalars in all); a shorter text is returned unchanged. Used for summaries that keep
// n characters of content and mark that more was dropped.
[[nodiscard]] std::string cut_scalars_ellipsis_after(std::string_view text, size_t n);

// The longest prefix of at most `max_bytes` bytes that does not end inside a character:
// a multi-byte sequence that would be split is dropped whole.
[[nodiscard]] std::string_view cut_utf8_bytes(std::string_view text, size_t max_bytes);

[[nodiscard]] constexpr char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Lowers ASCII letters only; every other byte is copied unchanged.
[[nodiscard]] std::string ascii_lowercase(std::string_view text);

}  // namespace base
