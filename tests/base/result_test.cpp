/*
 * Exercises TRY inside functions that return a Result: it yields the value, or leaves the
 * enclosing function with the error, whether that function returns a value or void.
 */
#include "zorva/base/result.hpp"

#include <gtest/gtest.h>

namespace {

base::Result<int> parse_digit(char c) {
    if (c < '0' || c > '9') return base::fail(std::string("not a digit"));
    return c - '0';
}

base::Result<int> sum_two(char a, char b) {
    int x = TRY(parse_digit(a));
    int y = TRY(parse_digit(b));
    return x + y;
}

base::Result<void> check_digit(char c) {
    TRY(parse_digit(c));
    return {};
}

TEST(Result, TryYieldsTheValueOrReturnsTheFirstError) {
    EXPECT_EQ(sum_two('3', '4').value(), 7);
    EXPECT_EQ(sum_two('x', '4').error(), "not a digit");
    // '3' parses, so this error comes from the second TRY.
    EXPECT_EQ(sum_two('3', 'y').error(), "not a digit");
    EXPECT_TRUE(check_digit('1').has_value());
    EXPECT_FALSE(check_digit('a').has_value());
}

}  // namespace
