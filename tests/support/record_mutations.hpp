#pragma once
// The round trip of a stored or wire record, and what its reader says to the writer's bytes
// spoiled one member at a time. A module's test lists its records with the report their
// reader gave before they were described; the same report afterwards shows that neither
// the bytes nor the error texts moved.
//
//   round_trip_report(written, read_back) ==
//       "round trip: ok\n"
//       "-contractVersion: missing field `contractVersion`\n"      member removed
//       "+contractVersion: duplicate field `contractVersion`\n"    member repeated
//       "~contractVersion: unknown field `contractVersionX`, ...\n" member renamed
//       "!contractVersion: invalid type: boolean `true`, ...\n"    member of the wrong type
//
// `read_back` reads a text and writes what it read again (or returns the reader's error).
// A removed or renamed member that the reader accepts shows "ok". The wrong type is `true`,
// or "x" in place of a boolean.

#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <string_view>

#include "zorva/base/json.hpp"
#include "zorva/base/json_decode.hpp"
#include "zorva/base/result.hpp"

namespace zorva::test {

using ReadBack = std::function<base::Result<std::string, std::string>(std::string_view)>;

// The read back of a record that is only read (a request, an answer): a text that reads is
// given back as it came.
template <class T>
base::Result<std::string, std::string> decode_only(std::string_view text) {
    TRY(base::json::parse_as<T>(text));
    return std::string(text);
}

inline std::string round_trip_report(const std::string& written, const ReadBack& read_back) {
    namespace json = base::json;
    std::string report;
    auto outcome = [&](std::string_view text) -> std::string {
        auto again = read_back(text);
        return again ? std::string("ok") : again.error();
    };
    auto first = read_back(written);
    if (!first)
        report += "round trip: " + first.error() + "\n";
    else
        report += *first == written ? "round trip: ok\n" : "round trip: wrote " + *first + "\n";

    auto parsed = json::parse(written);
    if (!parsed || !parsed->is_object()) return report + "not an object\n";
    const json::Value::Object& members = parsed->as_object();
    for (std::size_t i = 0; i < members.size(); ++i) {
        const std::string& key = members[i].key;
        json::Value::Object removed = members;
        removed.erase(removed.begin() + static_cast<std::ptrdiff_t>(i));
        report += "-" + key + ": " + outcome(json::write(json::Value(removed))) + "\n";

        // The strict parser already refuses the repeated key; the text is spliced by hand.
        const std::string member = json::write(json::object({{key, members[i].value}}));
        const std::string repeated =
            written.substr(0, written.size() - 1) + "," + member.substr(1, member.size() - 2) + "}";
        report += "+" + key + ": " + outcome(repeated) + "\n";

        json::Value::Object renamed = members;
        renamed[i].key += "X";
        report += "~" + key + ": " + outcome(json::write(json::Value(renamed))) + "\n";

        json::Value::Object retyped = members;
        retyped[i].value = retyped[i].value.is_bool() ? json::Value("x") : json::Value(true);
        report += "!" + key + ": " + outcome(json::write(json::Value(retyped))) + "\n";
    }
    // To take a new report down: ZORVA_PRINT_REPORTS=1 prints it as a raw string literal.
    if (std::getenv("ZORVA_PRINT_REPORTS")) std::cout << "R\"(" << report << ")\"\n";
    return report;
}

}  // namespace zorva::test
