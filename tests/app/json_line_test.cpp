// Lines on the headless shell's input are JSON text: a raw NUL anywhere in one (after the
// object included) makes it no call at all, however well-formed the part before it.
#include <gtest/gtest.h>

#include "support/headless_app.hpp"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

TEST(HeadlessInput, ALineWithANulByteIsRefusedWhole) {
    support::HeadlessApp app;
    const std::string lines[] = {
        R"({"id":1,"cmd":"zorva_native_auth_custody_set_aside_take","window":"main","args":{}})"s + '\0' + "garbage",
        R"({"id":2,"cmd":"zorva_native_auth_custody_set_aside_take","window":"main","args":{}})"s + '\0',
        R"({"id":3,"cmd":"zorva_native_auth_custody_set_aside_take","window":"main","args":{"x":"a)"s + '\0' + R"("}})",
    };
    for (const auto& line : lines) app.send(line);
    // The calls are answered at once, in order: the one after them shows nothing is pending.
    auto last = app.call(4, "zorva_native_auth_custody_set_aside_take");
    ASSERT_TRUE(last);
    EXPECT_EQ(base::json::write(*last), R"({"id":4,"ok":true,"value":false})");
    for (int id : {1, 2, 3}) EXPECT_FALSE(app.reply(id, 200ms)) << "line " << id << " ran as a call";
    app.close_input();
    EXPECT_EQ(app.wait_exit(10s), 0);
}

}  // namespace
