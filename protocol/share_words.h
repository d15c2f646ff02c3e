// Whole-word atomic access to a mapped share block. CommandWord hands the other words over:
// posts and acknowledgements are releases, loads of CommandWord are acquires.
#pragma once

#include <atomic>
#include <cstdint>

#include "share_layout.h"

namespace tavik {

inline std::int32_t LoadWord(std::int32_t* words, int index,
                             std::memory_order order = std::memory_order_relaxed) {
    return std::atomic_ref<std::int32_t>(words[index]).load(order);
}

inline void StoreWord(std::int32_t* words, int index, std::int32_t value,
                      std::memory_order order = std::memory_order_relaxed) {
    std::atomic_ref<std::int32_t>(words[index]).store(value, order);
}

// One compare-and-exchange of `expected` to `desired`, release on success.
inline bool CompareExchangeWord(std::int32_t* words, int index, std::int32_t expected,
                                std::int32_t desired) {
    return std::atomic_ref<std::int32_t>(words[index])
        .compare_exchange_strong(expected, desired, std::memory_order_acq_rel,
                                 std::memory_order_acquire);
}

// A post: both parameters, then the code as a release, so a server whose acquire load sees the
// code sees these parameters too (on weakly ordered processors as well).
inline void PostCommandWords(std::int32_t* words, std::int32_t code, std::int32_t param1,
                             std::int32_t param2) {
    StoreWord(words, kParamWord1, param1, std::memory_order_relaxed);
    StoreWord(words, kParamWord2, param2, std::memory_order_relaxed);
    StoreWord(words, kCommandWord, code, std::memory_order_release);
}

}  // namespace tavik
