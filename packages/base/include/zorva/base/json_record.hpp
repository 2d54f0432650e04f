#pragma once
// A record's members, described once beside the record; its strict reader and its writer
// both come from that one description, so the two cannot list different members.
//
//   struct EncryptedStoreRecord { std::string contractVersion; std::string namespace_; ... };
//
//   constexpr auto json_record(const EncryptedStoreRecord*) {
//       using R = EncryptedStoreRecord;
//       namespace json = base::json;
//       return json::record<R>("struct EncryptedStoreRecord",
//                              json::field("contractVersion", &R::contractVersion),
//                              json::field("namespace", &R::namespace_), ...);
//   }
//
//   auto record = TRY(base::json::parse_as<EncryptedStoreRecord>(text));   // the reader
//   std::string text = base::json::to_json(record);                         // the writer
//
// The description is a constexpr function found by argument-dependent lookup, in the
// namespace of the record (beside it: in the header when other modules read the record,
// in the source file that reads and writes it otherwise). `read` (json_decode.hpp) and
// `write_value` pick it up, so a described record nests in other records, vectors and
// optionals without more code. A record out of reach of that lookup (another module's type
// under an alias of ours) is described by a constexpr variable and read and written with
// read_as<kDescription> / write_as<kDescription>.
//
// Per member:
//   field("k", &R::m)          required; a std::optional member may be absent or null (empty)
//   defaulted("k", &R::m)      absent or null leaves the member's default
//   skipped("k")               may appear and is left to the caller (the tag of a tagged
//                              record): not required, not in "expected ...", not in the
//                              array form, never written
//   tag("k", &R::m)            read as skipped, and written (first, when declared first):
//                              the tag of a tagged record that holds it
//   a third argument           how the value is read and written: words(names) for an
//                              enumeration (or a list of them) by index in a word list,
//                              read_by(fn) for a reader of its own, custom(read, write),
//                              nested<kDescription>() for a record described by name,
//                              word_by(fn) for an enumeration of a record only written
//   .omit_empty()              the writer leaves the member out when it is an empty optional,
//                              string or list (by default an empty optional is written null)
// Per record:
//   the text error messages name it by ("struct X"), the RecordPolicy (unknown members
//   refused or ignored, array form or not: .with(policy)), and the writer's member order:
//   declared, or .sorted_by_key() (ascending unsigned bytes of the keys) for a canonical one.
//
// The reader gives serde's texts (missing field, unknown field with the expected list in
// declared order, duplicate field, invalid type/length: json_decode.hpp). The
// writer writes compact JSON in the chosen member order. A record whose bytes need steps
// of their own (escaping sets, computed members, digests over preimages) keeps a writer by
// hand beside its description and says why.

#include "zorva/base/json.hpp"
#include "zorva/base/json_decode.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace base::json {

enum class Presence : std::uint8_t {
    Required,   // absent: "missing field `k`"
    Optional,   // a std::optional member: absent or null leaves it empty
    Defaulted,  // absent or null leaves the member's default
    Skipped,    // tolerated and neither read nor written
    Tag,        // the tag of a tagged record: read as Skipped (the caller picks the record by it),
                // written by the codec
};

enum class Emit : std::uint8_t {
    Always,     // written; an empty optional as null
    OmitEmpty,  // left out when an empty optional, string or list
};

enum class MemberOrder : std::uint8_t { Declared, SortedByKey };

template <class T>
void write_value(Writer& w, const T& value);

// ---- How one member's value is read and written ------------------------------------------

// By the member's type: see `read` in json_decode.hpp and `write_value` below.
struct Natural {
    template <class T>
    Status read(const Value& v, T& out) const {
        return ::base::json::read(v, out);
    }
    template <class T>
    void write(Writer& w, const T& value) const {
        write_value(w, value);
    }
};

// An enumeration by its index in a list of words (or a list of such enumerations), read
// from the word alone (with `object_form`, also from {"word": null}); the writer writes
// the word.
template <std::size_t N>
struct WordList {
    const std::array<std::string_view, N>* names;
    EnumOptions options;
    template <class E>
    Status read(const Value& v, E& out) const {
        if constexpr (detail::is_vector<E>::value) {
            TRY(detail::expect_array(v));
            E items;
            for (const Value& element : v.as_array()) TRY(read(element, items.emplace_back()));
            out = std::move(items);
        } else {
            auto index = TRY(read_word(v, *names, options));
            out = static_cast<E>(index);
        }
        return {};
    }
    template <class E>
    void write(Writer& w, const E& e) const {
        if constexpr (detail::is_vector<E>::value) {
            w.begin_array();
            for (const auto& element : e) write(w, element);
            w.end_array();
        } else {
            w.value((*names)[static_cast<std::size_t>(e)]);
        }
    }
};

template <std::size_t N>
constexpr WordList<N> words(const std::array<std::string_view, N>& names, EnumOptions options = {.object_form = false}) {
    return {&names, options};
}

// A member read and written by functions of its own.
template <class T>
struct Custom {
    Status (*read_fn)(const Value&, T&);
    void (*write_fn)(Writer&, const T&);
    Status read(const Value& v, T& out) const { return read_fn(v, out); }
    void write(Writer& w, const T& value) const { write_fn(w, value); }
};

template <class T>
constexpr Custom<T> custom(Status (*read_fn)(const Value&, T&), void (*write_fn)(Writer&, const T&)) {
    return {read_fn, write_fn};
}

// A member read by a function of its own and written by its type.
template <class T>
struct ReadBy {
    Status (*read_fn)(const Value&, T&);
    Status read(const Value& v, T& out) const { return read_fn(v, out); }
    void write(Writer& w, const T& value) const { write_value(w, value); }
};

template <class T>
constexpr ReadBy<T> read_by(Status (*read_fn)(const Value&, T&)) {
    return {read_fn};
}

// A member of a record that is only written (a reply), written as the word a function of
// its own gives for it.
template <class E>
struct WordBy {
    std::string_view (*text)(E);
    void write(Writer& w, const E& e) const { w.value(text(e)); }
};

template <class E>
constexpr WordBy<E> word_by(std::string_view (*text)(E)) {
    return {text};
}

template <const auto& D, class T>
Status read_as(const Value& v, T& out);
template <const auto& D, class T>
void write_as(Writer& w, const T& record);

// A nested record read and written by the description D (see read_as).
template <const auto& D>
struct Nested {
    template <class T>
    Status read(const Value& v, T& out) const {
        return read_as<D>(v, out);
    }
    template <class T>
    void write(Writer& w, const T& value) const {
        write_as<D>(w, value);
    }
};

template <const auto& D>
constexpr Nested<D> nested() {
    return {};
}

// ---- Members -------------------------------------------------------------------------------

template <class C, class T, class Codec>
struct MemberDescription {
    using class_type = C;
    using value_type = T;
    std::string_view key;
    T C::* pointer;
    Presence presence;
    Emit emit = Emit::Always;
    Codec codec{};

    constexpr MemberDescription omit_empty() const {
        MemberDescription m = *this;
        m.emit = Emit::OmitEmpty;
        return m;
    }
};

struct SkippedMember {
    std::string_view key;
    static constexpr Presence presence = Presence::Skipped;
};

template <class C, class T, class Codec = Natural>
constexpr MemberDescription<C, T, Codec> field(std::string_view key, T C::* pointer, Codec codec = {}) {
    return {key, pointer, detail::is_optional<T>::value ? Presence::Optional : Presence::Required, Emit::Always,
            codec};
}

template <class C, class T, class Codec = Natural>
constexpr MemberDescription<C, T, Codec> defaulted(std::string_view key, T C::* pointer, Codec codec = {}) {
    return {key, pointer, Presence::Defaulted, Emit::Always, codec};
}

constexpr SkippedMember skipped(std::string_view key) { return {key}; }

template <class C, class T, class Codec = Natural>
constexpr MemberDescription<C, T, Codec> tag(std::string_view key, T C::* pointer, Codec codec = {}) {
    return {key, pointer, Presence::Tag, Emit::Always, codec};
}

// ---- Records -------------------------------------------------------------------------------

template <class R, class... Members>
struct RecordDescription {
    std::string_view name;
    RecordPolicy policy{};
    MemberOrder order = MemberOrder::Declared;
    std::tuple<Members...> members;

    constexpr RecordDescription with(RecordPolicy p) const {
        RecordDescription d = *this;
        d.policy = p;
        return d;
    }
    constexpr RecordDescription sorted_by_key() const {
        RecordDescription d = *this;
        d.order = MemberOrder::SortedByKey;
        return d;
    }
};

template <class R, class... Members>
constexpr RecordDescription<R, Members...> record(std::string_view name, Members... members) {
    return {name, {}, MemberOrder::Declared, std::tuple<Members...>(members...)};
}

namespace detail {

template <class T>
inline constexpr auto description_of = json_record(static_cast<const T*>(nullptr));

template <class M>
inline constexpr bool is_skipped = std::same_as<std::remove_cvref_t<M>, SkippedMember>;

// The keys in declared order, skipped members included.
template <class D>
constexpr auto keys_of(const D& d) {
    return std::apply([](const auto&... m) { return std::array<std::string_view, sizeof...(m)>{m.key...}; },
                      d.members);
}

template <class D>
constexpr auto presences_of(const D& d) {
    return std::apply([](const auto&... m) { return std::array<Presence, sizeof...(m)>{m.presence...}; },
                      d.members);
}

template <std::size_t N>
constexpr bool keys_unique(const std::array<std::string_view, N>& keys) {
    for (std::size_t i = 0; i < N; ++i)
        for (std::size_t j = i + 1; j < N; ++j)
            if (keys[i] == keys[j]) return false;
    return true;
}

constexpr bool is_read(Presence p) { return p != Presence::Skipped && p != Presence::Tag; }

template <std::size_t N>
constexpr std::size_t read_count(const std::array<Presence, N>& presences) {
    std::size_t count = 0;
    for (Presence p : presences)
        if (is_read(p)) ++count;
    return count;
}

template <class T, class D>
constexpr bool members_belong(const D& d) {
    return std::apply(
        [](const auto&... m) {
            return ([]<class M>(const M&) {
                if constexpr (is_skipped<M>)
                    return true;
                else
                    return std::is_base_of_v<typename M::class_type, T>;
            }(m) && ...);
        },
        d.members);
}

// The writer's order: declared, or by ascending unsigned key bytes.
template <std::size_t N>
constexpr std::array<std::size_t, N> write_order(const std::array<std::string_view, N>& keys, MemberOrder order) {
    std::array<std::size_t, N> at{};
    for (std::size_t i = 0; i < N; ++i) at[i] = i;
    if (order == MemberOrder::SortedByKey)
        std::sort(at.begin(), at.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    return at;
}

template <class T>
bool is_empty_value(const T& value) {
    if constexpr (is_optional<T>::value)
        return !value.has_value();
    else if constexpr (requires { value.empty(); })
        return value.empty();
    else
        return false;
}

// Runs f(member) for the member at runtime index i and returns its status.
template <class Tuple, class F>
Status visit_member(const Tuple& members, std::size_t i, F&& f) {
    Status status;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)((i == I ? (status = f(std::get<I>(members)), true) : false) || ...);
    }(std::make_index_sequence<std::tuple_size_v<Tuple>>{});
    return status;
}

template <class T, class M>
Status read_member(const M& m, const Value& v, T& out) {
    if constexpr (is_skipped<M>) {
        return {};
    } else {
        if (m.presence == Presence::Tag) return {};
        if (m.presence == Presence::Defaulted && v.is_null()) return {};
        return m.codec.read(v, out.*(m.pointer));
    }
}

template <class T, class M>
Status reset_member(const M& m, T& out) {
    if constexpr (!is_skipped<M>) {
        if constexpr (is_optional<typename M::value_type>::value)
            if (m.presence == Presence::Optional) (out.*(m.pointer)).reset();
    }
    return {};
}

}  // namespace detail

// The description's guarantees, checked at compile time wherever a described record is read
// or written: every member belongs to the record, and no key is listed twice. The reader and
// the writer below both walk the one tuple of members, so they cannot list different ones.
template <const auto& D, class T>
consteval bool check_description() {
    static_assert(detail::members_belong<T>(D), "a described member does not belong to the record");
    static_assert(detail::keys_unique(detail::keys_of(D)), "a record's description lists one key twice");
    return true;
}

// Reads `v` into `out` by the description D (the texts above). For a
// record that argument-dependent lookup cannot reach (another module's type under an alias
// of ours), with D a constexpr description at namespace scope; read_record below otherwise.
template <const auto& D, class T>
[[nodiscard]] Status read_as(const Value& v, T& out) {
    static_assert(check_description<D, T>());
    constexpr const auto& d = D;
    static constexpr auto keys = detail::keys_of(d);
    static constexpr auto presences = detail::presences_of(d);
    constexpr std::size_t n = keys.size();
    constexpr std::size_t expected = detail::read_count(presences);
    auto read_at = [&](std::size_t i, const Value& value) {
        return detail::visit_member(d.members, i, [&](const auto& m) { return detail::read_member(m, value, out); });
    };

    if (v.is_object()) {
        std::array<bool, n> seen{};
        for (const Member& m : v.as_object()) {
            std::size_t i = 0;
            while (i < n && keys[i] != m.key) ++i;
            if (i == n) {
                if (d.policy.unknown_fields == UnknownFields::Refuse) {
                    std::vector<std::string_view> names;
                    for (std::size_t k = 0; k < n; ++k)
                        if (detail::is_read(presences[k])) names.push_back(keys[k]);
                    return fail(unknown_field(m.key, names));
                }
                continue;
            }
            if (!detail::is_read(presences[i])) continue;
            // Reachable for documents parsed with DuplicateKeys::KeepLast or built in memory.
            if (seen[i]) return fail(duplicate_field(keys[i]));
            seen[i] = true;
            TRY(read_at(i, m.value));
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (seen[i]) continue;
            if (presences[i] == Presence::Required) return fail(missing_field(keys[i]));
            TRY(detail::visit_member(d.members, i, [&](const auto& m) { return detail::reset_member(m, out); }));
        }
        return {};
    }
    if (v.is_array() && d.policy.array_form) {
        const Value::Array& array = v.as_array();
        std::size_t at = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (!detail::is_read(presences[i])) continue;
            if (at >= array.size())
                return fail(invalid_length(at, std::string(d.name) + " with " + std::to_string(expected) + " element" +
                                                   (expected == 1 ? "" : "s")));
            TRY(read_at(i, array[at]));
            ++at;
        }
        if (array.size() > expected) return fail(invalid_length(array.size(), "fewer elements in array"));
        return {};
    }
    return fail(invalid_type(v, d.name));
}

// Writes `record` as a JSON object by the description D (see read_as).
template <const auto& D, class T>
void write_as(Writer& w, const T& record) {
    static_assert(check_description<D, T>());
    constexpr const auto& d = D;
    static constexpr auto order = detail::write_order(detail::keys_of(d), d.order);
    w.begin_object();
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (
            [&] {
                const auto& member = std::get<order[I]>(d.members);
                if constexpr (!detail::is_skipped<decltype(member)>) {
                    const auto& value = record.*(member.pointer);
                    if (member.emit == Emit::OmitEmpty && detail::is_empty_value(value)) return;
                    w.key(member.key);
                    member.codec.write(w, value);
                }
            }(),
            ...);
    }(std::make_index_sequence<order.size()>{});
    w.end_object();
}

// Reads `v` into `out` by T's own description.
template <Described T>
[[nodiscard]] Status read_record(const Value& v, T& out) {
    return read_as<detail::description_of<T>>(v, out);
}

// Writes `record` as a JSON object by T's own description.
template <Described T>
void write_record(Writer& w, const T& record) {
    write_as<detail::description_of<T>>(w, record);
}

// The record's compact JSON text.
template <Described T>
[[nodiscard]] std::string to_json(const T& record) {
    Writer w;
    write_record(w, record);
    return std::move(w).take();
}

namespace detail {
template <class T>
concept HasWriteJson = requires(Writer& w, const T& value) { write_json(w, value); };
template <class T>
concept WriterValue = requires(Writer& w, const T& value) { w.value(value); };
}  // namespace detail

// Writes one value by its type: a `write_json(Writer&, const T&)` found by
// argument-dependent lookup (declared in a header, it is the record's writer wherever the
// record is written, also where its description is out of sight), described records,
// enumerations with json_words (their word), optionals (null when empty), vectors (arrays),
// and what the Writer writes itself (booleans, numbers, strings, Values). `read` looks in
// the same order: decode_json before the description.
template <class T>
void write_value(Writer& w, const T& value) {
    if constexpr (detail::HasWriteJson<T>) {
        write_json(w, value);
    } else if constexpr (Described<T>) {
        write_record(w, value);
    } else if constexpr (WordEnum<T>) {
        w.value(word(value));
    } else if constexpr (detail::is_optional<T>::value) {
        if (value)
            write_value(w, *value);
        else
            w.null();
    } else if constexpr (detail::is_vector<T>::value) {
        w.begin_array();
        for (const auto& element : value) write_value(w, element);
        w.end_array();
    } else if constexpr (std::same_as<T, SecureString>) {
        w.value(value.view());  // into a Writer made with WipeOnGrowth
    } else if constexpr (detail::WriterValue<T>) {
        w.value(value);
    } else {
        static_assert(sizeof(T) == 0, "no JSON writer for this type: describe it or give it a write_json(Writer&, const T&)");
    }
}

}  // namespace base::json
