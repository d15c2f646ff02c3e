// How the library waits for the server's acknowledgement, one strategy per file, chosen by the
// build: await_fast.cpp (the product: doorbell after each post, a brief spin, then a blocking
// wait woken by the server) and await_polled.cpp (no doorbell, the wait loads CommandWord
// without blocking, so commands are taken on the server's 10 ms tick; kept to measure against).
//
// TavikDM keeps the bounds and the liveness checks; a strategy only fills the pauses between
// two looks at CommandWord. Nothing here allocates, locks or starts a thread.
#pragma once

#include <cstdint>

namespace tavik::AwaitStrategy {

// At library load and unload.
void Load();
void Unload();

// Right after a post into the block of `card`, whose server this process started; and again
// while an answer is long in coming, in case that ring was lost (a spare ring costs the server
// one empty early tick).
void AfterPost(int card);

// The bell to hand to the server of `card` about to be started (server_start.h); -1 for none.
std::intptr_t BellForStart(int card);
// The server of `card` was given up or asked to end: its bell is closed, and rings go by the
// doorbell's name again (to a server started otherwise, if one comes).
void ServerGone(int card);

// A wait for the answer of `card` begins at `now_us`, and the answer came `waited_us` later.
void BeginWait(int card, std::int64_t now_us);
void Answered(int card, std::int64_t waited_us);

// One pause while CommandWord of `card` still holds `seen`, `waited_us` after the wait began.
// Returns after at most about a millisecond, sooner when the word may have changed.
void Pause(int card, std::int32_t* command_word, std::int32_t seen, std::int64_t waited_us);

}  // namespace tavik::AwaitStrategy
