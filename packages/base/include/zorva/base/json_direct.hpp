#pragma once
// Described records (json_record.hpp) read straight from their text through a Reader
// (json_reader.hpp), with no document in between:
//
//   Reply reply;
//   if (!base::json::read_direct(text, reply)) reply = TRY(base::json::parse_as<Reply>(text));
//
// True means `out` holds exactly what parse_as<T>(text) gives. False is no verdict (the
// reader's subset, or a text parse_as refuses): the caller reads the text the long way,
// into a fresh record, for the answer and its error text. Booleans, strings, integers,
// optionals, lists and described records are read from the reader; any other type, and a
// member with a codec of its own, from the document of its value. The array form of a
// record is left to the long way.

#include "zorva/base/json_reader.hpp"
#include "zorva/base/json_record.hpp"

#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace base::json {

template <const auto& D, class T>
[[nodiscard]] bool read_direct_as(Reader& r, T& out);

namespace detail {
template <class Codec>
struct nested_codec : std::false_type {};
template <const auto& D>
struct nested_codec<Nested<D>> : std::true_type {
    static constexpr const auto& description = D;
};
}  // namespace detail

// The value the reader is at, by out's type (the order of `read` in json_decode.hpp).
template <class T>
[[nodiscard]] bool read(Reader& r, T& out) {
    if constexpr (std::same_as<T, bool>) {
        return r.boolean(out);
    } else if constexpr (std::same_as<T, std::string>) {
        return r.string(out);
    } else if constexpr (std::same_as<T, SecureString>) {
        std::string text;
        const bool ok = r.string(text);
        if (ok) out = SecureString(text);
        wipe(text);
        return ok;
    } else if constexpr (std::integral<T> && !std::same_as<T, char>) {
        if constexpr (std::is_signed_v<T>) {
            std::int64_t n = 0;
            if (!r.i64(n) || n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max()) return false;
            out = static_cast<T>(n);
        } else {
            std::uint64_t n = 0;
            if (!r.u64(n) || n > std::numeric_limits<T>::max()) return false;
            out = static_cast<T>(n);
        }
        return true;
    } else if constexpr (std::same_as<T, Value>) {
        return r.value(out);
    } else if constexpr (detail::is_optional<T>::value) {
        if (r.peek() == Reader::Kind::Null) {
            out.reset();
            return r.null();
        }
        typename T::value_type inner{};
        if (!read(r, inner)) return false;
        out = std::move(inner);
        return true;
    } else if constexpr (detail::is_vector<T>::value) {
        // Into `out` itself: a record read to no verdict is thrown away.
        if (!r.begin_array()) return false;
        out.clear();
        while (r.element()) {
            if (out.empty()) out.reserve(4);
            typename T::value_type item{};
            if (!read(r, item)) return false;
            out.push_back(std::move(item));
        }
        return r.ok();
    } else if constexpr (!std::same_as<T, double> && !WordEnum<T> && !detail::HasDecode<T> && Described<T>) {
        return read_direct_as<detail::description_of<T>>(r, out);
    } else {
        Value v;
        return r.value(v) && static_cast<bool>(read(v, out));
    }
}

namespace detail {

template <class T, class M>
bool read_member_direct(const M& m, Reader& r, T& out) {
    if constexpr (is_skipped<M>) {
        return r.skip();
    } else {
        if (m.presence == Presence::Tag) return r.skip();
        if (m.presence == Presence::Defaulted && r.peek() == Reader::Kind::Null) return r.null();
        auto& member = out.*(m.pointer);
        using Codec = std::remove_cvref_t<decltype(m.codec)>;
        if constexpr (std::same_as<Codec, Natural>) {
            return read(r, member);
        } else if constexpr (nested_codec<Codec>::value) {
            return read_direct_as<nested_codec<Codec>::description>(r, member);
        } else {
            Value v;
            return r.value(v) && static_cast<bool>(m.codec.read(v, member));
        }
    }
}

template <class Tuple, class F>
bool visit_member_direct(const Tuple& members, std::size_t i, F&& f) {
    bool ok = false;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((i == I ? (ok = f(std::get<I>(members)), true) : false) || ...);
    }(std::make_index_sequence<std::tuple_size_v<Tuple>>{});
    return ok;
}

}  // namespace detail

// A record by the description D, as read_as reads the value's document.
template <const auto& D, class T>
[[nodiscard]] bool read_direct_as(Reader& r, T& out) {
    static_assert(check_description<D, T>());
    constexpr const auto& d = D;
    static constexpr auto keys = detail::keys_of(d);
    static constexpr auto presences = detail::presences_of(d);
    constexpr std::size_t n = keys.size();
    if (r.peek() != Reader::Kind::Object || !r.begin_object()) return false;
    std::array<bool, n> seen{};
    for (std::string_view key; r.member(key);) {
        std::size_t i = 0;
        while (i < n && keys[i] != key) ++i;
        if (i == n) {
            if (d.policy.unknown_fields == UnknownFields::Refuse || !r.skip()) return false;
            continue;
        }
        if (!detail::is_read(presences[i])) {
            if (!r.skip()) return false;
            continue;
        }
        if (seen[i]) return false;
        seen[i] = true;
        if (!detail::visit_member_direct(d.members, i,
                                         [&](const auto& m) { return detail::read_member_direct(m, r, out); }))
            return false;
    }
    if (!r.ok()) return false;
    for (std::size_t i = 0; i < n; ++i) {
        if (seen[i]) continue;
        if (presences[i] == Presence::Required) return false;
        if (!detail::visit_member(d.members, i, [&](const auto& m) { return detail::reset_member(m, out); }))
            return false;
    }
    return true;
}

// The whole of TEXT into `out` by its type (see the top of this file).
template <class T>
[[nodiscard]] bool read_direct(std::string_view text, T& out, const ParseOptions& options = {}) {
    Reader r(text, options);
    return read(r, out) && r.end();
}

// The same by the description D, for a record read with a description of the caller's.
template <const auto& D, class T>
[[nodiscard]] bool read_direct(std::string_view text, T& out, const ParseOptions& options = {}) {
    Reader r(text, options);
    return read_direct_as<D>(r, out) && r.end();
}

}  // namespace base::json
