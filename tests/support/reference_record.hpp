/*
 * Collects a list of fields, each bound to one of the caller's variables, and then reads a JSON
 * value into them. The builder calls only append to that list; decode does the work, matching an
 * object's members by key or an array's elements by position. It stops at the first error, and
 * variables read before that keep their new values.
 */
#pragma once
// The member-by-member record reader the project had before records were described once,
// kept only as the reference the described reader (json_record.hpp) is checked against:
// the same inputs must give the same values and, to the letter, the same error texts.
//
//   ReferenceRecord("struct Scope").field("project", out.project).optional("n", out.n).decode(v);

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "zorva/base/json_decode.hpp"

namespace zorva::test {

// Holds views of the keys and description and references to the caller's variables, so these must
// outlive the last decode.
class ReferenceRecord {
public:
    using Status = base::json::Status;
    using Value = base::json::Value;

    explicit ReferenceRecord(std::string_view description, base::json::RecordPolicy policy = {})
        : description_(description), policy_(policy) {}

    // Required, unless T is a std::optional (then absent or null leaves it empty).
    template <class T>
    ReferenceRecord& field(std::string_view key, T& out) {
        constexpr bool optional = base::json::detail::is_optional<T>::value;
        return add(key, optional ? Presence::Optional : Presence::Required,
                   [&out](const Value& v) { return base::json::read(v, out); },
                   [&out] {
                       // Clears a value left from earlier use when the key is missing. The
                       // constexpr test is needed because other types of T need not have reset().
                       if constexpr (optional) out.reset();
                   });
    }

    // Required, read by `reader`, a callable Status(const Value&, T&).
    template <class T, class Reader>
        requires std::invocable<Reader&, const Value&, T&>
    ReferenceRecord& field(std::string_view key, T& out, Reader reader) {
        // The reader is copied into the stored function, and `mutable` lets its call operator be
        // non-const.
        return add(key, Presence::Required, [&out, reader](const Value& v) mutable { return reader(v, out); }, [] {});
    }

    // Absent or null leaves `out` as it was.
    template <class T>
    ReferenceRecord& optional(std::string_view key, T& out) {
        return add(key, Presence::Defaulted,
                   [&out](const Value& v) -> Status {
                       if (v.is_null()) return {};
                       return base::json::read(v, out);
                   },
                   [] {});
    }

    // Tolerated, not required, not expected, not in the array form.
    ReferenceRecord& skip(std::string_view key) { return add(key, Presence::Skipped, nullptr, nullptr); }

    [[nodiscard]] Status decode(const Value& v) const {
        namespace json = base::json;
        if (v.is_object()) {
            std::vector<bool> seen(fields_.size(), false);
            for (const json::Member& m : v.as_object()) {
                std::size_t i = 0;
                while (i < fields_.size() && fields_[i].key != m.key) ++i;
                if (i == fields_.size()) {
                    if (policy_.unknown_fields == json::UnknownFields::Refuse)
                        return base::fail(json::unknown_field(m.key, names()));
                    continue;
                }
                const Field& f = fields_[i];
                // Comes before the duplicate check, so a skipped key may repeat, and its null
                // `read` is not called.
                if (f.presence == Presence::Skipped) continue;
                if (seen[i]) return base::fail(json::duplicate_field(f.key));
                seen[i] = true;
                TRY(f.read(m.value));
            }
            // Runs after the members were read, so a bad value in a present member is reported
            // ahead of a missing field. Missing fields are found in the order they were declared.
            for (std::size_t i = 0; i < fields_.size(); ++i) {
                if (seen[i]) continue;
                if (fields_[i].presence == Presence::Required) return base::fail(json::missing_field(fields_[i].key));
                if (fields_[i].absent) fields_[i].absent();
            }
            return {};
        }
        // Elements match the fields by position, with skipped fields taking none.
        if (v.is_array() && policy_.array_form) {
            const Value::Array& array = v.as_array();
            const std::size_t expected = names().size();
            std::size_t at = 0;
            for (const Field& f : fields_) {
                if (f.presence == Presence::Skipped) continue;
                // Optional and defaulted fields need an element here too: with two fields and [1],
                // the loop stops at 1 with "... with 2 elements" as the expected form.
                if (at >= array.size())
                    return base::fail(json::invalid_length(at, std::string(description_) + " with " +
                                                                   std::to_string(expected) + " element" +
                                                                   (expected == 1 ? "" : "s")));
                TRY(f.read(array[at]));
                ++at;
            }
            // Surplus elements are refused only after the expected ones were read, so a bad value
            // among those is reported first.
            if (array.size() > expected) return base::fail(json::invalid_length(array.size(), "fewer elements in array"));
            return {};
        }
        return base::fail(json::invalid_type(v, description_));
    }

private:
    enum class Presence : std::uint8_t { Required, Optional, Defaulted, Skipped };
    // `read` takes the member's value, while `absent` runs when an object lacks the key; both are
    // empty for a skipped field.
    struct Field {
        std::string_view key;
        Presence presence;
        std::function<Status(const Value&)> read;
        std::function<void()> absent;
    };

    // The order of these calls is the order of the array form and of the missing-field check.
    ReferenceRecord& add(std::string_view key, Presence presence, std::function<Status(const Value&)> read,
                         std::function<void()> absent) {
        fields_.push_back(Field{key, presence, std::move(read), std::move(absent)});
        return *this;
    }
    // Serves both the list in the unknown-field error and the element count of the array form.
    std::vector<std::string_view> names() const {
        std::vector<std::string_view> out;
        for (const Field& f : fields_)
            if (f.presence != Presence::Skipped) out.push_back(f.key);
        return out;
    }

    std::string_view description_;
    base::json::RecordPolicy policy_;
    std::vector<Field> fields_;
};

}  // namespace zorva::test
