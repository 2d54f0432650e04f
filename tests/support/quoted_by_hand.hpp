#pragma once
// The JSON text of a string written out byte by byte, as a reference for the writers: the
// escapes JSON requires (the short ones where they exist, \u00XX for the other control
// bytes), every other byte as it is.
#include <cstdio>
#include <string>
#include <string_view>

namespace support {

inline std::string quoted_by_hand(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char u[8];
                    std::snprintf(u, sizeof u, "\\u%04x", c);
                    out += u;
                } else {
                    out += char(c);
                }
        }
    }
    return out + '"';
}

}  // namespace support
