#include "TavikDM.h"

#include <cerrno>

#include "await_strategy.h"
#include "clock.h"
#include "io_arithmetic.h"
#include "share_words.h"

namespace tavik::TavikDM {

SharedMemory ShareMapping[kCardCount];
std::int32_t* ShareView[kCardCount] = {};
std::int32_t CurrentCard = 0;
bool ServerStarted[kCardCount] = {};
ServerProcess Servers[kCardCount];

namespace {

// A dead server is noticed within about this period...
constexpr std::int64_t kLivenessPeriodMicros = 10000;
// ...and a live one that does not answer is given up after this bound: the server's own bounded
// board transfer plus start-up time under the sanitizers on a loaded machine.
constexpr std::int64_t kAnswerBoundMicros = 5000000;
// A server that runs but has not yet claimed its block is still starting: a first start can take
// far longer than an answer (a program scanned before it runs, a cold disk, an emulated machine).
// The answer bound then counts from the claim.
constexpr std::int64_t kStartBoundMicros = 20000000;
// Servers told to quit are given this long to end when the library unloads.
constexpr std::int64_t kUnloadCollectMicros = 1000000;

// Why OpenDevice gave -2, left in errno for tools that explain it: the block is not a private
// object of this user (EACCES), another process keeps it locked (EBUSY), it could not be had
// otherwise (EIO), the server program is missing or cannot run (ENOENT, ENOEXEC, or what the
// start reported), the server ended before it answered (ESRCH) or did not answer in time
// (ETIMEDOUT).
int BlockError(ShmStatus status) {
    switch (status) {
        case ShmStatus::Refused:
            return EACCES;
        case ShmStatus::Busy:
            return EBUSY;
        default:
            return EIO;
    }
}

ShmStatus OpenBlock(int card) {
    char name[16];
    ShareBlockName(card, name);
    const ShmStatus status = ShareMapping[card].Open(name, kShareBlockBytes, Lifetime::WhileHeld);
    ShareView[card] =
        status == ShmStatus::Ok ? static_cast<std::int32_t*>(ShareMapping[card].data()) : nullptr;
    return status;
}

// Gives the current card's server up: ended, and its card counts as not started.
void GiveUp(int card) {
    Servers[card].End();
    ServerStarted[card] = false;
    AwaitStrategy::ServerGone(card);
}

// The one place that waits for CommandWord of the current card to read 0. The pauses between
// looks come from the build's wait strategy (await_strategy.h); here, about every 10 ms, it checks
// that the server still runs and that the bound has not passed. Returns 0 when answered, else
// why the server was given up (ESRCH: it ended; ETIMEDOUT: it did not answer in time).
int WaitForCommandWordZero() {
    const int card = CurrentCard;
    const std::int64_t start = MonotonicMicros();
    std::int64_t next_look = start + kLivenessPeriodMicros;
    bool claimed = ReadShareWord(kServerMark) == ClaimValue;
    std::int64_t deadline = start + (claimed ? kAnswerBoundMicros : kStartBoundMicros);
    AwaitStrategy::BeginWait(card, start);
    for (;;) {
        const std::int32_t seen = ReadShareWord(kCommandWord);
        if (seen == 0) {
            AwaitStrategy::Answered(card, MonotonicMicros() - start);
            return 0;
        }
        const std::int64_t now = MonotonicMicros();
        if (now >= next_look) {
            // A server that sleeps between rings takes the command at its next ring; one more
            // in case the first was lost.
            if (ServerStarted[card]) AwaitStrategy::AfterPost(card);
            if (!Servers[card].Running()) {
                // It may have answered just before it ended (cmdQuit does exactly that).
                if (ReadShareWord(kCommandWord) == 0) return 0;
                GiveUp(card);
                return ESRCH;
            }
            if (!claimed && ReadShareWord(kServerMark) == ClaimValue) {
                // The answer bound counts from the claim, however late in the start bound it
                // came.
                claimed = true;
                deadline = now + kAnswerBoundMicros;
            }
            if (now >= deadline) {
                GiveUp(card);
                return ETIMEDOUT;
            }
            next_look = now + kLivenessPeriodMicros;
        }
        AwaitStrategy::Pause(card, &ShareView[card][kCommandWord], seen, now - start);
    }
}

void Exchange(std::int32_t code, std::int32_t param1, std::int32_t param2) {
    PostCommand(code, param1, param2);
    AwaitServer();
}

// Clears the words the probe's answer is read from (input words 1 to 3), so an answer left from
// before is never taken for the new server's.
void ClearProbeAnswer() {
    std::int32_t* words = ShareView[CurrentCard];
    if (words == nullptr) return;
    for (int i = 1; i <= 3; ++i) StoreWord(words, kInputWords + i, 0, std::memory_order_release);
}

}  // namespace

void Load() {
    CurrentCard = 0;
    for (int n = 0; n < kCardCount; ++n) OpenBlock(n);
    for (bool& started : ServerStarted) started = false;
    AwaitStrategy::Load();
    (void)FindServerDirectory();  // where no place is known, every OpenDevice gives -2
}

void Unload() {
    for (int n = 0; n < kCardCount; ++n) {
        ShareView[n] = nullptr;
        ShareMapping[n].Close();
    }
    AwaitStrategy::Unload();
    // Servers told to quit end within a tick or two; collect them now, as nothing will later.
    CollectReleasedServers(kUnloadCollectMicros);
    // Running servers are left running, as the application left them.
    for (ServerProcess& server : Servers) server.Forget();
}

void PostCommand(std::int32_t code, std::int32_t param1, std::int32_t param2) {
    std::int32_t* words = ShareView[CurrentCard];
    if (words == nullptr) return;  // a block we could not create is never touched
    PostCommandWords(words, code, param1, param2);
    // Wake the server, so it takes the command now rather than on its next tick.
    if (ServerStarted[CurrentCard]) AwaitStrategy::AfterPost(CurrentCard);
}

void WriteMarks(std::int32_t server_mark, std::int32_t library_mark) {
    std::int32_t* words = ShareView[CurrentCard];
    if (words == nullptr) return;
    StoreWord(words, kServerMark, server_mark, std::memory_order_release);
    StoreWord(words, kLibraryMark, library_mark, std::memory_order_release);
    StoreWord(words, kMarkSpare, 0, std::memory_order_release);
}

std::int32_t ReadShareWord(int index) {
    if (!ServerStarted[CurrentCard]) return 0;
    return LoadWord(ShareView[CurrentCard], index, std::memory_order_acquire);
}

void AwaitServer() {
    if (ReadShareWord(kServerMark) == ClaimValue) {
        (void)WaitForCommandWordZero();
        return;
    }
    // Not waited for, yet the mark may be another program's scribble over a block whose server
    // has ended: a server that has ended is given up whatever the mark says, so the reads that
    // follow give 0 and not what was left in the block.
    const int card = CurrentCard;
    if (ServerStarted[card] && !Servers[card].Running()) GiveUp(card);
}

std::int32_t OpenDevice(std::int32_t CardAddress) {
    const int c = CardAddress > 3 ? 3 : (CardAddress < 0 ? 0 : CardAddress);
    CollectReleasedServers();
    std::int32_t result = -2;
    int why = EIO;
    if (!ServerStarted[c]) {
        CurrentCard = c;
        // A block refused at load (not a private object of this user) may be usable by now.
        if (ShareView[c] == nullptr) why = BlockError(OpenBlock(c));
        if (ShareView[c] != nullptr) {
            WriteMarks(0, PrepareValue);
            // A command posted while no server served the block (after CloseDevice, or to a
            // server that died) belongs to no server: the new one would carry it out at its
            // claim if it got there before the probe below replaces it.
            PostCommand(cmdIdle, 0, 0);
            if (Servers[c].Start(c, AwaitStrategy::BellForStart(c))) {
                ServerStarted[c] = true;
            } else {
                why = errno == EACCES ? ENOEXEC : errno;  // EACCES tells of a refused block
            }
        }
    }
    if (ServerStarted[c]) {
        CurrentCard = c;
        ClearProbeAnswer();
        PostCommand(cmdReadInputs, 0, 0);
        // The new server has not claimed the block yet, so this wait ignores ServerMark.
        why = WaitForCommandWordZero();
        if (why == 0) result = ProbeResultOf(ReadShareWord(kInputWords + 1));
    }
    if (result == -2) errno = why;
    return result;
}

void CloseDevice() {
    for (int c = 0; c < kCardCount; ++c) {
        if (!ServerStarted[c]) continue;
        CurrentCard = c;
        PostCommand(cmdQuit, 0, 0);
        AwaitServer();
        Servers[c].Release();  // it ends by itself now; collected later, without waiting
        AwaitStrategy::ServerGone(c);
    }
    for (bool& started : ServerStarted) started = false;
    CollectReleasedServers();
}

void WriteAllDigital(std::int32_t Value) {
    Exchange(cmdWriteDigital, Value, 0);
}
void ClearAllDigital() {
    Exchange(cmdWriteDigital, 0, 0);
}
void SetAllDigital() {
    Exchange(cmdWriteDigital, 255, 0);
}
void SetDigitalChannel(std::int32_t Channel) {
    Exchange(cmdOrDigital, ChannelMask(Channel), 0);
}
void ClearDigitalChannel(std::int32_t Channel) {
    Exchange(cmdAndDigital, ClearChannelValue(Channel), 0);
}

bool ReadDigitalChannel(std::int32_t Channel) {
    Exchange(cmdReadInputs, 0, 0);
    return (DecodeInputs(ReadShareWord(kInputWords)) & ChannelMask(Channel)) != 0;
}

std::int32_t ReadAllDigital() {
    Exchange(cmdReadInputs, 0, 0);
    return DecodeInputs(ReadShareWord(kInputWords));
}

void OutputAnalogChannel(std::int32_t Channel, std::int32_t Value) {
    Exchange(cmdSetAnalogChannel, Channel, Value);
}
void OutputAllAnalog(std::int32_t Value1, std::int32_t Value2) {
    Exchange(cmdSetBothAnalog, Value1, Value2);
}
void SetAnalogChannel(std::int32_t Channel) {
    Exchange(cmdSetAnalogChannel, Channel, 255);
}
void SetAllAnalog() {
    Exchange(cmdSetBothAnalog, 255, 255);
}
void ClearAnalogChannel(std::int32_t Channel) {
    Exchange(cmdSetAnalogChannel, Channel, 0);
}
void ClearAllAnalog() {
    Exchange(cmdSetBothAnalog, 0, 0);
}

std::int32_t ReadAnalogChannel(std::int32_t Channel) {
    Exchange(cmdReadInputs, 0, 0);
    const int word = AnalogReadWord(Channel);
    return word < 0 ? 0 : (ReadShareWord(word) & 255);
}

void ReadAllAnalog(std::int32_t* Value1, std::int32_t* Value2) {
    Exchange(cmdReadInputs, 0, 0);
    // A null address asks for nothing there.
    if (Value1 != nullptr) *Value1 = ReadShareWord(kInputWords + 2);
    if (Value2 != nullptr) *Value2 = ReadShareWord(kInputWords + 3);
}

std::int32_t ReadCounter(std::int32_t CounterNumber) {
    const std::int32_t n = LimitCounterNumber(CounterNumber);
    Exchange(cmdReadInputs, 0, 0);
    const std::int32_t low = ReadShareWord(CounterLowWord(n));
    const std::int32_t high = ReadShareWord(CounterLowWord(n) + 1);
    return CounterValue(low, high);
}

void ResetCounter(std::int32_t CounterNumber) {
    Exchange(cmdResetCounter, LimitCounterNumber(CounterNumber), 0);
}

void SetCounterDebounceTime(std::int32_t CounterNumber, std::int32_t DebounceTime) {
    Exchange(cmdSetDebounce, LimitCounterNumber(CounterNumber), DebounceValue(DebounceTime));
}

void ReadAll(std::int32_t* Values) {
    Exchange(cmdReadInputs, 0, 0);
    if (Values == nullptr) return;  // the exchange still happens; nothing is stored
    for (int i = 0; i < kInputWordCount; ++i) Values[i] = ReadShareWord(kInputWords + i);
}

}  // namespace tavik::TavikDM
