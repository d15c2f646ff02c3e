// The number parser the tools, the benchmarks and the hub read numbers with.
#include "numbers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

struct IntegerCase {
    const char* text;
    bool ok;
    long long value;
};

TEST(ParseInteger, ReadsEveryFormAndRefusesTheRest) {
    const IntegerCase cases[] = {
        {"0", true, 0},
        {"42", true, 42},
        {"-7", true, -7},
        {"+7", false, 0},
        {"0x1F", true, 31},
        {"0XfF", true, 255},
        {"0b101", true, 5},
        {"-0x10", true, -16},
        {"010", true, 10},  // decimal: a leading 0 is not octal
        {"9223372036854775807", true, INT64_MAX},
        {"-9223372036854775808", true, INT64_MIN},
        {"9223372036854775808", false, 0},
        {"-9223372036854775809", false, 0},
        {"", false, 0},
        {"-", false, 0},
        {"0x", false, 0},
        {"0b", false, 0},
        {"0b2", false, 0},
        {"12abc", false, 0},
        {" 1", false, 0},
        {"1 ", false, 0},
        {"--1", false, 0},
        {"+-1", false, 0},
        {"0x-1", false, 0},
        {"1.5", false, 0},
    };
    for (const IntegerCase& c : cases) {
        long long value = 12345;
        EXPECT_EQ(tavik::ParseInteger(c.text, value), c.ok) << '"' << c.text << '"';
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

TEST(ParseInteger, RangeIsInclusiveAndLeavesTheResultOnRefusal) {
    long long value = -1;
    EXPECT_TRUE(tavik::ParseIntegerInRange("3", 0, 3, value));
    EXPECT_EQ(value, 3);
    value = -1;
    EXPECT_FALSE(tavik::ParseIntegerInRange("4", 0, 3, value));
    EXPECT_FALSE(tavik::ParseIntegerInRange("-1", 0, 3, value));
    EXPECT_FALSE(tavik::ParseIntegerInRange("x", 0, 3, value));
    EXPECT_EQ(value, -1);
}

struct RangeCase {
    const char* text;
    long long min;
    long long max;
    bool decimal_ok;  // ParseDecimalInteger
    bool digits_ok;   // ParseDigits
    long long value;
};

// The hub's two decimal forms: a sign is the only difference between them, and neither takes
// the tools' prefixes.
TEST(ParseDecimalInteger, DecimalOnlyWithinAnInclusiveRange) {
    const RangeCase cases[] = {
        {"0", 0, 10, true, true, 0},
        {"10", 0, 10, true, true, 10},
        {"11", 0, 10, false, false, 0},
        {"007", 0, 10, true, true, 7},
        {"-1", -5, 5, true, false, -1},
        {"-6", -5, 5, false, false, 0},
        {"-0", 0, 5, true, false, 0},
        {"+1", 0, 5, false, false, 0},
        {"0x10", 0, 100, false, false, 0},
        {"0b1", 0, 100, false, false, 0},
        {"1.0", 0, 100, false, false, 0},
        {"1e2", 0, 1000, false, false, 0},
        {" 1", 0, 5, false, false, 0},
        {"1 ", 0, 5, false, false, 0},
        {"", 0, 5, false, false, 0},
        {"-", -5, 5, false, false, 0},
        {"--1", -5, 5, false, false, 0},
        {"9223372036854775807", INT64_MIN, INT64_MAX, true, true, INT64_MAX},
        {"-9223372036854775808", INT64_MIN, INT64_MAX, true, false, INT64_MIN},
        {"9223372036854775808", INT64_MIN, INT64_MAX, false, false, 0},
        {"99999999999999999999", 0, INT64_MAX, false, false, 0},
    };
    for (const RangeCase& c : cases) {
        long long decimal = 12345;
        EXPECT_EQ(tavik::ParseDecimalInteger(c.text, c.min, c.max, decimal), c.decimal_ok)
            << '"' << c.text << '"';
        EXPECT_EQ(decimal, c.decimal_ok ? c.value : 12345) << c.text;
        long long digits = 12345;
        EXPECT_EQ(tavik::ParseDigits(c.text, c.min, c.max, digits), c.digits_ok)
            << '"' << c.text << '"';
        EXPECT_EQ(digits, c.digits_ok ? c.value : 12345) << c.text;
    }
}

TEST(ParseDecimal, ReadsPlainDecimalsOnly) {
    const struct {
        const char* text;
        bool ok;
        double value;
    } cases[] = {
        {"0.5", true, 0.5}, {"2", true, 2},    {"-1.25", true, -1.25}, {"3.", true, 3},
        {"+3", false, 0},   {".5", true, 0.5}, {"", false, 0},         {".", false, 0},
        {"1e3", false, 0},  {"inf", false, 0}, {"nan", false, 0},      {"1.2.3", false, 0},
        {"0x10", false, 0}, {" 1", false, 0},  {"1,5", false, 0},
    };
    for (const auto& c : cases) {
        double value = -99;
        EXPECT_EQ(tavik::ParseDecimal(c.text, value), c.ok) << '"' << c.text << '"';
        if (c.ok) {
            EXPECT_DOUBLE_EQ(value, c.value) << c.text;
        }
    }
}

}  // namespace
