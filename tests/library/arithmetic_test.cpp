/*
 * Checks the pure integer functions of io_arithmetic.h, mostly with tables of an input and the
 * exact result it must give. The tables mix ordinary values with the edges of the accepted range
 * and the extremes of a 32-bit integer. Two tests sweep a range instead: one compares decoded
 * inputs with channel masks for every raw byte, the other recomputes the debounce formula in
 * floating point. No state passes from one test to another, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <climits>

#include "io_arithmetic.h"

namespace tavik {
namespace {

TEST(ChannelMaskTest, PowersOfTwoForChannelsOneToThirtyTwoAndZeroElsewhere) {
    struct Case {
        std::int32_t channel;
        std::int32_t mask;
    };
    // Channel n gives 1 << (n - 1), so channel 32 lands on the sign bit and reads as INT32_MIN. A
    // channel outside 1 to 32 gives an empty mask, not a wrapped shift.
    const Case cases[] = {
        {1, 1},        {2, 2},        {3, 4},          {8, 128},       {9, 256},
        {16, 1 << 15}, {31, 1 << 30}, {32, INT32_MIN}, {0, 0},         {-1, 0},
        {-3, 0},       {33, 0},       {40, 0},         {INT32_MAX, 0}, {INT32_MIN, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(ChannelMask(c.channel), c.mask) << c.channel;
}

TEST(ChannelMaskTest, ClearValueIs255MinusMaskInTwosComplement) {
    struct Case {
        std::int32_t channel;
        std::int32_t value;
    };
    // Channel 10 has mask 512, and 255 - 512 = -257. A channel without a mask subtracts 0 and
    // leaves 255.
    const Case cases[] = {
        {1, 254},
        {2, 253},
        {8, 127},
        {0, 255},
        {-3, 255},
        {40, 255},
        {9, -1},  // low byte 255: the outputs stay as they were
        {10, -257},
        {32, static_cast<std::int32_t>(255u - 0x80000000u)},  // wraps instead of overflowing
    };
    for (const Case& c : cases) EXPECT_EQ(ClearChannelValue(c.channel), c.value) << c.channel;
}

TEST(InputDecodingTest, RawBitsFourFiveZeroSixSevenBecomeChannelsOneToFive) {
    struct Case {
        std::int32_t raw;
        std::int32_t decoded;
    };
    // Raw bits 1 to 3 belong to no channel, so 0x0E decodes to 0. 0x11 has bits 0 and 4 set, which
    // are channels 3 and 1: 4 + 1 = 5.
    const Case cases[] = {
        {0x00, 0},
        {0x10, 1},
        {0x20, 2},
        {0x01, 4},
        {0x40, 8},
        {0x80, 16},
        {0x0E, 0},
        {0xFF, 31},
        {0x11, 5},
        {0xF1, 31},
        {0x100, 0},  // bits above bit 7 are
                     // ignored
        {0x1F0, 27},
        {-1, 31},
        {0x7FFFFF0E, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(DecodeInputs(c.raw), c.decoded) << c.raw;
}

TEST(InputDecodingTest, ChannelIsTrueExactlyWhenItsInputBitIsSet) {
    // Every raw byte against every channel, including ones that can never be true.
    const int raw_bit_of_channel[] = {4, 5, 0, 6, 7};
    for (int raw = 0; raw < 256; ++raw) {
        for (int channel = -1; channel <= 9; ++channel) {
            // The range checks must come first: they keep channels such as -1 or 9 from indexing
            // outside the five-entry array.
            const bool expected =
                channel >= 1 && channel <= 5 && (raw & (1 << raw_bit_of_channel[channel - 1]));
            EXPECT_EQ((DecodeInputs(raw) & ChannelMask(channel)) != 0, expected)
                << "raw " << raw << " channel " << channel;
        }
    }
}

TEST(CounterTest, NumbersAreLimitedToOneAndTwo) {
    struct Case {
        std::int32_t number;
        std::int32_t limited;
        int low_word;
    };
    const Case cases[] = {
        {1, 1, 14}, {2, 2, 16},    {0, 1, 14},         {-5, 1, 14},        {3, 2, 16},
        {9, 2, 16}, {1000, 2, 16}, {INT32_MIN, 1, 14}, {INT32_MAX, 2, 16},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LimitCounterNumber(c.number), c.limited) << c.number;
        EXPECT_EQ(CounterLowWord(LimitCounterNumber(c.number)), c.low_word) << c.number;
    }
}

TEST(CounterTest, ValueIsLowPlus256TimesHighCutTo16Bits) {
    struct Case {
        std::int32_t low;
        std::int32_t high;
        std::int32_t value;
    };
    // For the last row only the low 16 bits count: 0xFFFF + 0xFF00 = 0x1FEFF, cut to 0xFEFF =
    // 65279.
    const Case cases[] = {
        {0x34, 0x12, 4660}, {0, 0, 0},
        {255, 255, 65535},  {1, 0, 1},
        {0, 1, 256},        {256, 255, 0},                  // carries out of 16 bits
        {-1, 0, 65535},     {INT32_MAX, INT32_MAX, 65279},  // whole words wrap, never overflow
    };
    for (const Case& c : cases) EXPECT_EQ(CounterValue(c.low, c.high), c.value);
}

TEST(AnalogReadTest, ChannelPlusElevenInsideTheBlockOnly) {
    struct Case {
        std::int32_t channel;
        int word;
    };
    // Valid words run from 0 to 24, so channels -11 to 13 are accepted and others give -1.
    // INT32_MAX must be refused without its sum with 11 overflowing.
    const Case cases[] = {
        {1, 12},  {2, 13},   {3, 14},  {0, 11},         {-11, 0},
        {13, 24}, {-12, -1}, {14, -1}, {INT32_MIN, -1}, {INT32_MAX, -1},
    };
    for (const Case& c : cases) EXPECT_EQ(AnalogReadWord(c.channel), c.word) << c.channel;
}

TEST(DebounceTest, TheWholeTableHolds) {
    struct Case {
        std::int32_t time;
        std::int32_t value;
    };
    // Time 10 gives 2.20869 * 10^0.5328, about 7.53, which rounds to 8. The neighbouring pairs
    // 6346/6347 and 7400/7401 pin the exact time at which the value steps up.
    const Case cases[] = {
        {0, 1},      {1, 2},      {2, 3},      {3, 4},      {5, 5},           {10, 8},
        {20, 11},    {50, 18},    {100, 26},   {1000, 88},  {5000, 207},      {6346, 234},
        {6347, 235}, {7400, 254}, {7401, 255}, {7450, 255}, {INT32_MAX, 255},
    };
    for (const Case& c : cases) EXPECT_EQ(DebounceValue(c.time), c.value) << c.time;
}

TEST(DebounceTest, NegativeTimesGiveOne) {
    // A negative base with a fractional exponent has no real power, so these times need a result
    // that does not come from the formula.
    for (const std::int32_t time : {-1, -2, -1000, INT32_MIN}) {
        EXPECT_EQ(DebounceValue(time), 1) << time;
    }
}

TEST(DebounceTest, NeverDecreasesAndMatchesTheFormulaAwayFromHalves) {
    // Up to 7401 the product stays at least 0.0002 from a half, so rounding by hand from the
    // formula must agree; from 7401 on every value is the limit.
    std::int32_t previous = DebounceValue(0);
    for (std::int32_t t = 1; t <= 20000; ++t) {
        const std::int32_t v = DebounceValue(t);
        ASSERT_GE(v, previous) << t;
        // The value 1 is left to time 0 and below; at time 1 the formula already gives about 2.21.
        ASSERT_GE(v, 2) << t;
        ASSERT_LE(v, 255) << t;
        if (t <= 7400) {
            const double x = 2.20869 * std::pow(static_cast<double>(t), 0.5328);
            const double distance = std::abs(x - std::floor(x) - 0.5);
            // Closer to a half, a tiny difference in the computed power could round the other way,
            // and the exact comparison below would prove nothing.
            ASSERT_GT(distance, 0.0002) << t;
            ASSERT_EQ(v, static_cast<std::int32_t>(std::floor(x + 0.5))) << t;
        } else {
            ASSERT_EQ(v, 255) << t;
        }
        previous = v;
    }
}

}  // namespace
}  // namespace tavik
