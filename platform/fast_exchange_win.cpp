// The fast exchange on Windows: two auto-reset events per card in the session's own namespace,
// "Local\TavikDoorbell<card>" (library to server) and "Local\TavikAnswer<card>" (server to
// library). Either side creates or opens them. A stale signal (set while nobody waited) only
// makes one wait return early; the waiter looks at CommandWord again either way.
#include <windows.h>

#include "clock.h"
#include "fast_exchange.h"
#include "owned_handle.h"
#include "share_words.h"

namespace tavik {
namespace {

HANDLE OpenEvent(const char* stem, int card) {
    char name[40] = "Local\\";
    std::size_t i = 6;
    for (const char* p = stem; *p != '\0'; ++p) name[i++] = *p;
    name[i++] = static_cast<char>('0' + card);
    name[i] = '\0';
    return CreateEventA(nullptr, FALSE, FALSE, name);
}

// Per card: the last answer came without the answer signal (a server that never sets it), or
// the signal cannot be had. A 1 ms wait on the signal lasts a whole system timer period (about
// 15.6 ms by default), which would make every call slower than plain polling; such a card is
// followed by loads of CommandWord with the processor yielded in between, as polling does.
bool g_unsignalled[10] = {};

HANDLE AsHandle(std::intptr_t h) {
    return reinterpret_cast<HANDLE>(h);
}

std::intptr_t Keep(HANDLE h) {
    return h == nullptr ? -1 : reinterpret_cast<std::intptr_t>(h);
}

}  // namespace

bool ExchangeClient::Open(int card) {
    Close();
    if (card < 0 || card > 9) return false;
    card_ = card;
    ring_ = Keep(OpenEvent("TavikDoorbell", card));
    answer_ = Keep(OpenEvent("TavikAnswer", card));
    return ring_ != -1 && answer_ != -1;
}

void ExchangeClient::Close() {
    CloseStored(ring_);
    CloseStored(answer_);
    card_ = -1;
}

std::intptr_t ExchangeClient::NewBell() {
    return -1;  // the doorbell's event is cheap already
}

void ExchangeClient::DropBell() {}

void ExchangeClient::Ring() {
    // A failure leaves the command to the server's next tick.
    if (ring_ != -1) (void)SetEvent(AsHandle(ring_));
}

void ExchangeClient::WaitForAnswer(std::int32_t* command_word, std::int32_t seen, int timeout_us) {
    if (card_ < 0) return;
    bool& unsignalled = g_unsignalled[card_];
    if (answer_ != -1 && !unsignalled) {
        // Milliseconds are the finest bound here; the caller re-reads the word after every return.
        const DWORD woke = WaitForSingleObject(AsHandle(answer_), 1);
        if (woke == WAIT_TIMEOUT && LoadWord(command_word, 0, std::memory_order_acquire) != seen) {
            unsignalled = true;  // answered, and the signal did not say so
        }
        return;
    }
    const int bound = timeout_us < 1 ? 1 : (timeout_us > 1000 ? 1000 : timeout_us);
    const std::int64_t end = MonotonicMicros() + bound;
    do {
        if (LoadWord(command_word, 0, std::memory_order_acquire) != seen) {
            // A signal that came with this answer shows the server gives it after all.
            if (answer_ != -1 && WaitForSingleObject(AsHandle(answer_), 0) == WAIT_OBJECT_0) {
                unsignalled = false;
            }
            return;
        }
        (void)SwitchToThread();
    } while (MonotonicMicros() < end);
}

bool ExchangeServer::Prepare(int card) {
    if (answer_ != -1 && card == card_) return true;
    CloseStored(answer_);
    card_ = card;
    answer_ = Keep(OpenEvent("TavikAnswer", card));
    return answer_ != -1;
}

bool ExchangeServer::Listen(int card) {
    CloseStored(ring_);
    if (!Prepare(card)) return false;
    ring_ = Keep(OpenEvent("TavikDoorbell", card));
    return ring_ != -1;
}

void ExchangeServer::Close() {
    CloseStored(ring_);
    CloseStored(answer_);
}

bool ExchangeServer::TakeRings() {
    // Auto-reset: a signalled event is reset by the wait that sees it.
    return ring_ != -1 && WaitForSingleObject(AsHandle(ring_), 0) == WAIT_OBJECT_0;
}

void ExchangeServer::Answered(std::int32_t* command_word) {
    (void)command_word;
    if (answer_ != -1) (void)SetEvent(AsHandle(answer_));
}

}  // namespace tavik
