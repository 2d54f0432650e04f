/*
 * Decodes single JSON values into C++ types and words each refusal the way serde does. The readers
 * test the value's kind first and its range or name second, so a wrong kind gives "invalid type"
 * and an unfit value "invalid value" or "unknown variant". Those texts come from the message
 * builders, which rely on describe() to name what was found. The code keeps no state, and a failed
 * reader returns its message and leaves the output argument as it was.
 */
#include "zorva/base/json_decode.hpp"

#include <fmt/format.h>

namespace base::json {

namespace {

// Rust's debug form of a string, as serde shows a string it did not expect: quoted, with
// \0 \t \r \n \\ \" escaped and other control characters as \u{hex}.
std::string quoted_like_rust(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '\0': out += "\\0"; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            case '\\': out += "\\\\"; continue;
            case '"': out += "\\\""; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[i + 1]));  // C1 control
            ++i;
        } else {
            out += char(c);
        }
    }
    out += '"';
    return out;
}

// serde's OneOf: "expected `a`", "expected `a` or `b`", "expected one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names, std::string_view none) {
    switch (names.size()) {
        case 0: return std::string(none);
        case 1: return fmt::format("expected `{}`", names[0]);
        case 2: return fmt::format("expected `{}` or `{}`", names[0], names[1]);
        default: {
            std::string out = "expected one of ";
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (i) out += ", ";
                out += fmt::format("`{}`", names[i]);
            }
            return out;
        }
    }
}

}  // namespace

std::string describe(const Value& found) {
    switch (found.kind()) {
        case Value::Kind::Null: return "null";
        case Value::Kind::Bool: return found.as_bool() ? "boolean `true`" : "boolean `false`";
        case Value::Kind::Integer: return fmt::format("integer `{}`", found.number_text());
        // The dereference relies on a value of kind Float always having a double.
        case Value::Kind::Float: return fmt::format("floating point `{}`", format_float(*found.as_double()));
        case Value::Kind::String: return "string " + quoted_like_rust(found.as_string());
        case Value::Kind::Array: return "sequence";
        case Value::Kind::Object: return "map";
    }
    return {};
}

std::string invalid_type(const Value& found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(found), expected);
}

// Unlike invalid_type, this takes the found part as ready text: either describe()'s result or a
// fixed word such as "map".
std::string invalid_value(std::string_view unexpected, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", unexpected, expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string missing_field(std::string_view field) { return fmt::format("missing field `{}`", field); }

std::string duplicate_field(std::string_view field) { return fmt::format("duplicate field `{}`", field); }

// With an empty expected list the text ends "there are no fields" instead of offering names.
std::string unknown_field(std::string_view field, std::span<const std::string_view> expected) {
    return fmt::format("unknown field `{}`, {}", field, one_of(expected, "there are no fields"));
}

std::string unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
    return fmt::format("unknown variant `{}`, {}", variant, one_of(expected, "there are no variants"));
}

// ---- Enumerations --------------------------------------------------------------------------

Result<std::size_t, std::string> read_word(const Value& v, std::span<const std::string_view> names,
                                           EnumOptions options) {
    // The result is the position in names, so a caller mapping it to an enumeration must keep both
    // in the same order. If a name is repeated, the first one wins.
    auto index_of = [&](const std::string& w) -> Result<std::size_t, std::string> {
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == w) return i;
        return fail(unknown_variant(w, names));
    };
    if (v.is_string()) return index_of(v.as_string());
    if (v.is_object() && options.object_form) {
        const auto& members = v.as_object();
        // In object form {"a": null} reads the same as "a". An empty object or one with two
        // members is refused before any name is looked up.
        if (members.size() != 1) return fail(invalid_value("map", "map with a single key"));
        auto index = TRY(index_of(members[0].key));
        // The name is checked before its content, so {"x": 1} with an unknown x reports the
        // variant, not the integer.
        if (!members[0].value.is_null()) return fail(invalid_type(members[0].value, "unit"));
        return index;
    }
    // An object also lands here when object_form is off, giving "invalid type: map, expected a
    // string".
    return fail(invalid_type(v, options.object_form ? "string or map" : "a string"));
}

// ---- Single values -----------------------------------------------------------------------------

namespace detail {

Status read_bool(const Value& v, bool& out) {
    if (!v.is_bool()) return fail(invalid_type(v, "a boolean"));
    out = v.as_bool();
    return {};
}

Status read_string(const Value& v, std::string& out) {
    if (!v.is_string()) return fail(invalid_type(v, "a string"));
    out = v.as_string();
    return {};
}

Status read_double(const Value& v, double& out) {
    // There is no kind test here: as_double alone decides which values are accepted.
    auto d = v.as_double();
    if (!d) return fail(invalid_type(v, "f64"));
    out = *d;
    return {};
}

Status read_u64(const Value& v, std::uint64_t& out, std::uint64_t max, std::string_view type_name) {
    // A value of kind Float is refused as a wrong type, even when it is whole.
    if (!v.is_integer()) return fail(invalid_type(v, type_name));
    auto u = v.as_u64();
    // The bound is inclusive: with max 255, 255 passes and 256 gives "invalid value: integer
    // `256`", followed by type_name as what was expected.
    if (!u || *u > max) return fail(invalid_value(describe(v), type_name));
    out = *u;
    return {};
}

Status read_i64(const Value& v, std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view type_name) {
    if (!v.is_integer()) return fail(invalid_type(v, type_name));
    auto i = v.as_i64();
    // An empty result means the integer does not fit 64 signed bits; otherwise both bounds are
    // inclusive, so min -128 accepts -128 and refuses -129.
    if (!i || *i < min || *i > max) return fail(invalid_value(describe(v), type_name));
    out = *i;
    return {};
}

// Checks the kind only; going through the elements is left to the caller.
Status expect_array(const Value& v) {
    if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
    return {};
}

}  // namespace detail

}  // namespace base::json
