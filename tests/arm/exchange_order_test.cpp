// The command exchange hammered from two threads, each with a mapping of its own of one share
// block, as library and server hold it: the library's post (PostCommandWords) and acquire loads
// on one side, the real server window (TForm1) ticking without pause on the other. A loopback
// board answers each read with bytes derived from the outputs last written, and every exchange
// changes every value, so a server that takes stale parameters, or a library that reads input
// words older than the acknowledgement it saw, shows as a mismatch.
//
// On a weakly ordered processor (ARM), a missing release or acquire on either side lets those
// reorderings happen; on x86, and under qemu-user on x86, stores are not reordered with stores
// nor loads with loads, so this can only catch what the compiler reorders there.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "application.h"
#include "fake_application.h"
#include "fake_backend.h"
#include "form.h"
#include "product_ids.h"
#include "report_layout.h"
#include "share_layout.h"
#include "share_words.h"
#include "shared_memory.h"

namespace tavik {
namespace {

constexpr int kCard = 3;
constexpr std::uint16_t kVendor = 0xABCD;
constexpr auto kAnswerBound = std::chrono::seconds(20);

// Input report bytes 1..8 of the loopback board for the given outputs: every byte depends on them.
std::array<std::uint8_t, 8> LoopbackInputs(std::uint8_t digital, std::uint8_t analog1,
                                           std::uint8_t analog2) {
    return {digital,
            analog1,
            analog2,
            static_cast<std::uint8_t>(digital ^ 0xFF),
            static_cast<std::uint8_t>(analog1 ^ 0x5A),
            static_cast<std::uint8_t>(analog2 ^ 0xA5),
            static_cast<std::uint8_t>(digital + analog1),
            static_cast<std::uint8_t>(analog1 + analog2)};
}

int Exchanges() {
    const char* text = std::getenv("TAVIK_STRESS_EXCHANGES");
    const int n = text != nullptr ? std::atoi(text) : 0;
    return n > 0 ? n : 10000;
}

class ExchangeOrderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        app.Initialize("TavikE3");
        char name[16];
        ShareBlockName(kCard, name);
        // Two mappings of one block, as the library and the server each have their own.
        ASSERT_EQ(library_block.Open(name, kShareBlockBytes, Lifetime::WhileHeld), ShmStatus::Ok);
        ASSERT_EQ(server_block.Open(name, kShareBlockBytes, Lifetime::WhileHeld), ShmStatus::Ok);
        words = static_cast<std::int32_t*>(library_block.data());
        ASSERT_NE(words, server_block.data());
        for (int i = 0; i < kShareWordCount; ++i) {
            ASSERT_EQ(LoadWord(words, i, std::memory_order_acquire), 0)
                << "a share block of card 3 is in use by someone else";
        }
    }
    void TearDown() override {
        form.reset();
        server_block.Close();
        library_block.Close();
    }

    // Posts one command and spins on CommandWord as the library's wait does. False when no
    // acknowledgement came within the bound.
    bool Exchange(std::int32_t code, std::int32_t param1, std::int32_t param2) {
        PostCommandWords(words, code, param1, param2);
        const auto deadline = std::chrono::steady_clock::now() + kAnswerBound;
        for (;;) {
            for (int i = 0; i < 4096; ++i) {
                if (LoadWord(words, kCommandWord, std::memory_order_acquire) == 0) return true;
            }
            if (std::chrono::steady_clock::now() > deadline) return false;
            // Two spinning threads may share one core (CI machines are small and busy).
            std::this_thread::yield();
        }
    }

    Application app;
    SharedMemory library_block;
    SharedMemory server_block;
    std::int32_t* words = nullptr;
    std::unique_ptr<TForm1> form;
};

TEST_F(ExchangeOrderTest, EveryExchangeSeesTheParametersAndInputsOfItsOwnPost) {
    std::vector<std::unique_ptr<HidBackend>> backends;
    auto backend = std::make_unique<test::FakeBackend>();
    std::shared_ptr<test::FakeDevice> board = backend->Plug("b", kVendor, BoardProductId(kCard));
    backends.push_back(std::move(backend));
    // The board's inputs follow its outputs; only the server thread runs this (inside a write).
    board->on_write = [&] {
        const std::uint8_t* out = form->OutReport();
        const auto in = LoopbackInputs(out[kOutDigital], out[kOutAnalog1], out[kOutAnalog2]);
        board->input.assign(kReportBytes, 0);
        for (std::size_t k = 0; k < in.size(); ++k) board->input[kInDigitalRaw + k] = in[k];
        board->written.clear();  // keeps memory flat over many writes
    };

    StoreWord(words, kServerMark, 0, std::memory_order_release);
    StoreWord(words, kLibraryMark, PrepareValue, std::memory_order_release);
    form = std::make_unique<TForm1>(app, kCard, kVendor, std::move(backends));
    form->FormCreate();
    ASSERT_TRUE(test::FireTimer());
    ASSERT_TRUE(form->Claimed());

    // The server: ticks back to back, as fast as the thread runs, until told to stop.
    std::atomic<bool> stop{false};
    std::atomic<long> ticks{0};
    std::thread server([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            if (!test::FireTimer()) break;
            // Back to back, so that a tick often lands inside a post or an acknowledgement;
            // now and then the core is given up, for two spinning threads may share one.
            if ((ticks.fetch_add(1, std::memory_order_relaxed) & 63) == 63)
                std::this_thread::yield();
        }
    });

    const int exchanges = Exchanges();
    int failures = 0;
    std::string first_failure;
    for (int i = 1; i <= exchanges && failures < 10; ++i) {
        const auto u = static_cast<std::uint32_t>(i);
        const auto digital = static_cast<std::uint8_t>(u);
        const auto analog1 = static_cast<std::uint8_t>(u * 37u);
        const auto analog2 = static_cast<std::uint8_t>(u * 101u + 7u);
        // High bits the server drops: they change the words without changing the board.
        const auto noise = static_cast<std::int32_t>((u & 0x7FFFu) << 8);
        if (!Exchange(cmdWriteDigital, digital | noise, 0) ||
            !Exchange(cmdSetBothAnalog, analog1 | noise, analog2 | noise) ||
            !Exchange(cmdReadInputs, 0, 0)) {
            ADD_FAILURE() << "exchange " << i << ": no acknowledgement within the bound";
            break;
        }
        const auto expected = LoopbackInputs(digital, analog1, analog2);
        for (int k = 0; k < kInputWordCount; ++k) {
            const std::int32_t got = LoadWord(words, kInputWords + k, std::memory_order_acquire);
            if (got != expected[static_cast<std::size_t>(k)]) {
                if (failures++ == 0) {
                    first_failure = "exchange " + std::to_string(i) + ": input word " +
                                    std::to_string(kInputWords + k) + " is " + std::to_string(got) +
                                    ", not " +
                                    std::to_string(expected[static_cast<std::size_t>(k)]);
                }
                break;
            }
        }
    }
    stop.store(true, std::memory_order_relaxed);
    server.join();
    EXPECT_EQ(failures, 0) << first_failure;
    // The exchanges above ran against ticks of a server that kept its claim all along.
    EXPECT_TRUE(form->Claimed());
    EXPECT_GE(ticks.load(), 3L * exchanges);
    std::printf("%d exchange triples, %ld server ticks\n", exchanges, ticks.load());
}

}  // namespace
}  // namespace tavik
