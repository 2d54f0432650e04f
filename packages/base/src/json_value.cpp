/*
 * Reads, searches, compares and wipes a JSON value held in one variant. An integer is kept as 64
 * raw bits with a sign flag, a float as a double with text that may be empty. The typed getters
 * give nullopt or an empty result for a wrong kind; only the double getter takes both number
 * kinds.
 */
#include "zorva/base/json.hpp"
#include "zorva/base/json_wipe.hpp"

#include <charconv>
#include <limits>

namespace base::json {

// Recurses once per nesting level, reaching keys as well as string values.
void wipe_document(Value& value) noexcept {
    switch (value.kind()) {
        case Value::Kind::String: base::wipe(value.as_string()); break;
        case Value::Kind::Array:
            for (auto& element : value.as_array()) wipe_document(element);
            break;
        case Value::Kind::Object:
            for (auto& member : value.as_object()) {
                base::wipe(member.key);
                wipe_document(member.value);
            }
            break;
        default: break;
    }
}

Value Value::float_with_text(double d, std::string text) {
    Value v;
    v.data_ = Float{d, std::move(text)};
    return v;
}

std::optional<std::uint64_t> Value::as_u64() const noexcept {
    const auto* i = std::get_if<Integer>(&data_);
    if (!i || i->negative) return std::nullopt;
    return i->bits;
}

std::optional<std::int64_t> Value::as_i64() const noexcept {
    const auto* i = std::get_if<Integer>(&data_);
    if (!i) return std::nullopt;
    // Bits of a negative integer are its two's complement, so only non-negative ones can be out of
    // range: 9223372036854775808 gives nullopt.
    if (!i->negative && i->bits > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(i->bits);
}

bool Value::is_negative_integer() const noexcept {
    const auto* i = std::get_if<Integer>(&data_);
    return i && i->negative;
}

// Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992. Negative bits go
// through int64_t first, or -1 would come out near 1.8e19.
std::optional<double> Value::as_double() const noexcept {
    if (const auto* f = std::get_if<Float>(&data_)) return f->value;
    if (const auto* i = std::get_if<Integer>(&data_))
        return i->negative ? double(static_cast<std::int64_t>(i->bits)) : double(i->bits);
    return std::nullopt;
}

std::string_view Value::float_text() const noexcept {
    const auto* f = std::get_if<Float>(&data_);
    return f ? std::string_view(f->text) : std::string_view();
}

std::string Value::number_text() const {
    if (const auto* f = std::get_if<Float>(&data_)) return f->text.empty() ? format_float(f->value) : f->text;
    if (const auto* i = std::get_if<Integer>(&data_)) {
        // The longest 64-bit integer takes 20 characters, sign included, so to_chars can't run out
        // of room.
        char buf[24];
        auto r = i->negative ? std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(i->bits))
                             : std::to_chars(buf, buf + sizeof buf, i->bits);
        return std::string(buf, r.ptr);
    }
    return {};
}

// A linear scan: of duplicate keys the first wins, and a value that is no object looks like a
// missing key.
const Value* Value::find(std::string_view key) const noexcept {
    const auto* o = std::get_if<Object>(&data_);
    if (!o) return nullptr;
    for (const Member& m : *o)
        if (m.key == key) return &m.value;
    return nullptr;
}

Value* Value::find(std::string_view key) noexcept {
    // as_const picks the const overload; without it this would call itself forever.
    return const_cast<Value*>(std::as_const(*this).find(key));
}

// Different kinds never compare equal, so integer 1 differs from float 1.0.
bool operator==(const Value& a, const Value& b) noexcept { return a.data_ == b.data_; }

Value object(std::initializer_list<Member> members) { return Value(Value::Object(members)); }
Value array(std::initializer_list<Value> elements) { return Value(Value::Array(elements)); }

}  // namespace base::json
