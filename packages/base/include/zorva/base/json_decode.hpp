#pragma once
// Typed decoding of parsed JSON into records, with serde's error texts (the front end and
// our logs quote them, so they are part of the interface).
//
// A record is described once beside it (json_record.hpp): its reader and its writer come
// from that description, and `read` below finds it.
//
//   struct KeepAwakeRequest { bool awake = false; };
//   constexpr auto json_record(const KeepAwakeRequest*) {
//       return base::json::record<KeepAwakeRequest>("struct KeepAwakeRequest",
//                                                   base::json::field("awake", &KeepAwakeRequest::awake));
//   }
//
//   auto request = TRY(base::json::decode<KeepAwakeRequest>(value));
//
// `read` picks the reader from the type: bool, std::string, integers (range checked:
// "invalid value: integer `-1`, expected u32"), double, std::vector<T>, std::optional<T>
// (null is empty), enumerations that have `json_words`, any type with a
// `decode_json(const Value&, T&)` found by argument-dependent lookup, and described
// records. A described record's members may come in any order; unknown members are
// refused (or ignored, by policy), repeated ones refused, missing required ones refused,
// and by default the array form [v1, v2, ...] with exactly one element per read member is
// accepted too.
//
// Enumerations are read from their word, or from the one-member object {"word": null}:
//
//   enum class Target { Install, Configure };
//   constexpr auto json_words(Target) {
//       return base::json::words<Target>({{"install", Target::Install}, {"configure", Target::Configure}});
//   }
//   ... base::json::word(Target::Install) == "install"  (for writers)

#include "zorva/base/json.hpp"

#include <array>
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace base::json {

using Status = Result<void, std::string>;

// ---- Error texts ---------------------------------------------------------------------------

// What was found, as "invalid type" and "invalid value" texts name it: null,
// boolean `true`, integer `5`, floating point `1.5`, string "abc", sequence, map.
std::string describe(const Value& found);
std::string invalid_type(const Value& found, std::string_view expected);
std::string invalid_value(std::string_view unexpected, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view field);
std::string duplicate_field(std::string_view field);
// "unknown field `x`, expected `a`" / "`a` or `b`" / "one of `a`, `b`, `c`" / "there are no fields"
std::string unknown_field(std::string_view field, std::span<const std::string_view> expected);
// The same shapes for variants ("there are no variants").
std::string unknown_variant(std::string_view variant, std::span<const std::string_view> expected);

// ---- Enumerations --------------------------------------------------------------------------

template <class E>
struct Word {
    std::string_view text;
    E value;
};

template <class E, std::size_t N>
constexpr std::array<Word<E>, N> words(const Word<E> (&list)[N]) {
    std::array<Word<E>, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = list[i];
    return out;
}

// An enumeration with a constexpr `json_words(E)` next to it.
template <class E>
concept WordEnum = std::is_enum_v<E> && requires(E e) {
    { json_words(e) };
};

struct EnumOptions {
    bool object_form = true;  // also accept {"word": null}
};

// Reads the index of `v`'s word in `names`. Not a string (or, with object_form, a
// one-member object) gives "invalid type: ..., expected string or map" ("a string"
// without the object form); an unknown word "unknown variant `x`, expected ...".
[[nodiscard]] Result<std::size_t, std::string> read_word(const Value& v, std::span<const std::string_view> names,
                                                         EnumOptions options = {});

template <class E, std::size_t N>
[[nodiscard]] Status read_enum(const Value& v, E& out, const std::array<Word<E>, N>& table, EnumOptions options = {}) {
    std::array<std::string_view, N> names;
    for (std::size_t i = 0; i < N; ++i) names[i] = table[i].text;
    auto index = TRY(read_word(v, names, options));
    out = table[index].value;
    return {};
}

// The word of an enumeration value, for writers; empty for a value not in the table.
template <WordEnum E>
std::string_view word(E e) {
    for (const auto& w : json_words(e))
        if (w.value == e) return w.text;
    return {};
}

// ---- Reading one value by its type -----------------------------------------------------------

namespace detail {
[[nodiscard]] Status read_bool(const Value& v, bool& out);
[[nodiscard]] Status read_string(const Value& v, std::string& out);
[[nodiscard]] Status read_double(const Value& v, double& out);
[[nodiscard]] Status read_u64(const Value& v, std::uint64_t& out, std::uint64_t max, std::string_view type_name);
[[nodiscard]] Status read_i64(const Value& v, std::int64_t& out, std::int64_t min, std::int64_t max,
                              std::string_view type_name);
[[nodiscard]] Status expect_array(const Value& v);

template <class T>
constexpr std::string_view integer_name() {
    constexpr bool s = std::is_signed_v<T>;
    switch (sizeof(T)) {
        case 1: return s ? "i8" : "u8";
        case 2: return s ? "i16" : "u16";
        case 4: return s ? "i32" : "u32";
        default: return s ? "i64" : "u64";
    }
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <class T>
concept HasDecode = requires(const Value& v, T& out) {
    { decode_json(v, out) } -> std::same_as<Status>;
};
}  // namespace detail

// A record with a constexpr `json_record(const T*)` beside it: its members described once
// (json_record.hpp), from which its reader and its writer come.
template <class T>
concept Described = requires { json_record(static_cast<const T*>(nullptr)); };

template <Described T>
[[nodiscard]] Status read_record(const Value& v, T& out);

// Reads `v` into `out` by out's type (see the top of this file). On failure `out` may be
// partly written.
template <class T>
[[nodiscard]] Status read(const Value& v, T& out) {
    if constexpr (std::same_as<T, bool>) {
        return detail::read_bool(v, out);
    } else if constexpr (std::same_as<T, std::string>) {
        return detail::read_string(v, out);
    } else if constexpr (std::same_as<T, double>) {
        return detail::read_double(v, out);
    } else if constexpr (std::same_as<T, SecureString>) {
        // The plain copy is wiped; the parsed document's own text is its owner's to wipe.
        std::string text;
        auto status = detail::read_string(v, text);
        if (status) out = SecureString(text);
        wipe(text);
        return status;
    } else if constexpr (std::integral<T> && !std::same_as<T, char>) {
        if constexpr (std::is_signed_v<T>) {
            std::int64_t n = 0;
            TRY(detail::read_i64(v, n, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                 detail::integer_name<T>()));
            out = static_cast<T>(n);
        } else {
            std::uint64_t n = 0;
            TRY(detail::read_u64(v, n, std::numeric_limits<T>::max(), detail::integer_name<T>()));
            out = static_cast<T>(n);
        }
        return {};
    } else if constexpr (detail::is_optional<T>::value) {
        if (v.is_null()) {
            out.reset();
            return {};
        }
        typename T::value_type inner{};
        TRY(read(v, inner));
        out = std::move(inner);
        return {};
    } else if constexpr (detail::is_vector<T>::value) {
        TRY(detail::expect_array(v));
        T items;
        items.reserve(v.as_array().size());
        for (const Value& element : v.as_array()) {
            typename T::value_type item{};
            TRY(read(element, item));
            items.push_back(std::move(item));
        }
        out = std::move(items);
        return {};
    } else if constexpr (WordEnum<T>) {
        return read_enum(v, out, json_words(T{}));
    } else if constexpr (detail::HasDecode<T>) {
        return decode_json(v, out);
    } else if constexpr (Described<T>) {
        return read_record(v, out);
    } else {
        static_assert(sizeof(T) == 0, "no JSON reader for this type: give it a decode_json(const Value&, T&)");
    }
}

// The value decoded as a fresh T.
template <class T>
[[nodiscard]] Result<T, std::string> decode(const Value& v) {
    T out{};
    TRY(read(v, out));
    return out;
}

// Parses text strictly and decodes it as T (a stored record, for instance).
template <class T>
[[nodiscard]] Result<T, std::string> parse_as(std::string_view text, const ParseOptions& options = {}) {
    Value v = TRY(parse(text, options));
    return decode<T>(v);
}

// ---- Records -----------------------------------------------------------------------------------

enum class UnknownFields : std::uint8_t {
    Refuse,  // "unknown field `x`, expected ..."
    Ignore,  // skipped (partial views of larger documents)
};

struct RecordPolicy {
    UnknownFields unknown_fields = UnknownFields::Refuse;
    // Also accept the record as an array of its members' values in declared order, with
    // exactly one element per member.
    bool array_form = true;
};

}  // namespace base::json
