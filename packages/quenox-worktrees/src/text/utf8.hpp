#pragma once
// UTF-8 handling for what git prints and for the names we put on its command line.
// Invalid input is described and replaced the way most tools do it, one U+FFFD for each
// maximal invalid subsequence, so messages stay stable whatever bytes git wrote.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quenox::utf8 {

// Where the first invalid sequence begins, and how long it is; no length when the input
// ends in the middle of a sequence.
struct Invalid {
    size_t valid_up_to = 0;
    std::optional<size_t> error_len;
};

[[nodiscard]] std::optional<Invalid> first_invalid(std::string_view bytes);

// "invalid utf-8 sequence of N bytes from index I" or
// "incomplete utf-8 byte sequence from index I".
[[nodiscard]] std::string describe(const Invalid& invalid);

// The bytes with every invalid sequence replaced by U+FFFD.
[[nodiscard]] std::string lossy(std::string_view bytes);

// Decodes one scalar value of valid UTF-8 at `pos`; returns it and advances `pos`.
char32_t decode_at(std::string_view text, size_t& pos);

[[nodiscard]] bool is_white_space(char32_t c);

// Valid UTF-8 with Unicode white space removed from both ends.
[[nodiscard]] std::string_view trim(std::string_view text);

// The text in double quotes, with backslash escapes for quotes, backslashes and
// control characters, so a name shown in a message cannot break the message.
[[nodiscard]] std::string quoted(std::string_view text);

}  // namespace quenox::utf8
