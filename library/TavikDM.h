// TavikDM: the whole client library behind the exported functions. Portable; the platform
// services it uses are the share block (shared_memory.h), the clock and server_process.h.
//
// Calls come from one thread at a time (the application's promise); nothing here locks.
#pragma once

#include <cstdint>

#include "server_process.h"
#include "share_layout.h"
#include "shared_memory.h"

namespace tavik::TavikDM {

// Per-process state, set at load.
extern SharedMemory ShareMapping[kCardCount];
extern std::int32_t* ShareView[kCardCount];  // null when the block could not be created or mapped
extern std::int32_t CurrentCard;             // always 0..3
extern bool ServerStarted[kCardCount];
extern ServerProcess Servers[kCardCount];

// Process attach and detach.
void Load();
void Unload();

// Posts a command on the current card's block: the parameters first, then the code (a release),
// then rings the server when one was started. A block that could not be had is never touched.
void PostCommand(std::int32_t code, std::int32_t param1, std::int32_t param2);
// Writes the handshake marks of the current card's block (ServerMark, LibraryMark, and the
// spare mark cleared), each a release.
void WriteMarks(std::int32_t server_mark, std::int32_t library_mark);
// Word `index` (0..24) of the current card's block, or 0 while its server is not started.
std::int32_t ReadShareWord(int index);
// Waits for the acknowledgement when a server has claimed the current card's block.
void AwaitServer();

std::int32_t OpenDevice(std::int32_t CardAddress);
void CloseDevice();

void WriteAllDigital(std::int32_t Value);
void ClearAllDigital();
void SetAllDigital();
void SetDigitalChannel(std::int32_t Channel);
void ClearDigitalChannel(std::int32_t Channel);
bool ReadDigitalChannel(std::int32_t Channel);
std::int32_t ReadAllDigital();

void OutputAnalogChannel(std::int32_t Channel, std::int32_t Value);
void OutputAllAnalog(std::int32_t Value1, std::int32_t Value2);
void SetAnalogChannel(std::int32_t Channel);
void SetAllAnalog();
void ClearAnalogChannel(std::int32_t Channel);
void ClearAllAnalog();
std::int32_t ReadAnalogChannel(std::int32_t Channel);
void ReadAllAnalog(std::int32_t* Value1, std::int32_t* Value2);

std::int32_t ReadCounter(std::int32_t CounterNumber);
void ResetCounter(std::int32_t CounterNumber);
void SetCounterDebounceTime(std::int32_t CounterNumber, std::int32_t DebounceTime);

void ReadAll(std::int32_t* Values);

}  // namespace tavik::TavikDM
