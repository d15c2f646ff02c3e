// The share block between the client library and an I/O server: 25 little-endian 32-bit words.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavik {

inline constexpr int kCardCount = 4;
inline constexpr int kShareWordCount = 25;
inline constexpr std::size_t kShareBlockBytes = kShareWordCount * sizeof(std::int32_t);

// Word indices.
inline constexpr int kCommandWord = 0;
inline constexpr int kParamWord1 = 1;
inline constexpr int kParamWord2 = 2;
inline constexpr int kInputWords = 10;  // 10..17: input report bytes 1..8
inline constexpr int kInputWordCount = 8;
inline constexpr int kServerMark = 18;
inline constexpr int kLibraryMark = 19;
inline constexpr int kMarkSpare = 20;
// The claim token of the server that claimed the block last (a reserved word). A claimed server
// whose token is no longer there has been replaced and takes no further command. Tokens are
// multiples of 256, never 0, so the word's low byte stays 0.
inline constexpr int kClaimToken = 21;

// Start-up handshake marks ("PREP" and "CLMD" in ASCII).
inline constexpr std::int32_t PrepareValue = 0x50524550;
inline constexpr std::int32_t ClaimValue = 0x434C4D44;

// Mailbox command codes.
enum MailboxCommand : std::int32_t {
    cmdIdle = 0,
    cmdWriteDigital = 1,
    cmdOrDigital = 2,
    cmdAndDigital = 3,
    cmdSetAnalogChannel = 4,
    cmdSetBothAnalog = 5,
    cmdReadInputs = 6,
    cmdResetCounter = 7,
    cmdSetDebounce = 8,
    cmdQuit = 10,
};

// OpenDevice's result from the probe's word 11 (the card address plus one, as the server copied
// it). A value no board reports (something else wrote the block) counts as no answer, so the
// result stays -1 or 0..254 whatever the block holds.
constexpr std::int32_t ProbeResultOf(std::int32_t card_word) {
    return card_word >= 1 && card_word <= 255 ? card_word - 1 : -1;
}

// Block name without any platform prefix: "ShareTavikData0".."ShareTavikData3".
// `out` must hold at least 16 bytes.
inline void ShareBlockName(int card, char* out) {
    const char prefix[] = "ShareTavikData";
    std::size_t i = 0;
    for (; prefix[i] != '\0'; ++i) out[i] = prefix[i];
    out[i++] = static_cast<char>('0' + card);
    out[i] = '\0';
}

}  // namespace tavik
