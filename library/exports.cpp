// The 21 exported functions, plain C names. The calling convention comes from the build
// (TAVIKD_CALL: empty on Linux, __stdcall on Windows); which names leave the library is decided
// by the platform's export list, so this file needs no platform test.
//
// This file does not include the public header on purpose: ReadDigitalChannel is defined here
// returning a 32-bit 0 or 1, so a caller that declares the one-byte Boolean reads its low byte
// and a caller that declares a 32-bit integer reads exactly 0 or 1 too.
#include <cstdint>

#include "TavikDM.h"

namespace dm = tavik::TavikDM;

extern "C" {

std::int32_t TAVIKD_CALL OpenDevice(std::int32_t CardAddress) {
    return dm::OpenDevice(CardAddress);
}
void TAVIKD_CALL CloseDevice() {
    dm::CloseDevice();
}

void TAVIKD_CALL WriteAllDigital(std::int32_t Value) {
    dm::WriteAllDigital(Value);
}
void TAVIKD_CALL ClearAllDigital() {
    dm::ClearAllDigital();
}
void TAVIKD_CALL SetAllDigital() {
    dm::SetAllDigital();
}
void TAVIKD_CALL SetDigitalChannel(std::int32_t Channel) {
    dm::SetDigitalChannel(Channel);
}
void TAVIKD_CALL ClearDigitalChannel(std::int32_t Channel) {
    dm::ClearDigitalChannel(Channel);
}
std::int32_t TAVIKD_CALL ReadDigitalChannel(std::int32_t Channel) {
    return dm::ReadDigitalChannel(Channel) ? 1 : 0;
}
std::int32_t TAVIKD_CALL ReadAllDigital() {
    return dm::ReadAllDigital();
}

void TAVIKD_CALL OutputAnalogChannel(std::int32_t Channel, std::int32_t Value) {
    dm::OutputAnalogChannel(Channel, Value);
}
void TAVIKD_CALL OutputAllAnalog(std::int32_t Value1, std::int32_t Value2) {
    dm::OutputAllAnalog(Value1, Value2);
}
void TAVIKD_CALL SetAnalogChannel(std::int32_t Channel) {
    dm::SetAnalogChannel(Channel);
}
void TAVIKD_CALL SetAllAnalog() {
    dm::SetAllAnalog();
}
void TAVIKD_CALL ClearAnalogChannel(std::int32_t Channel) {
    dm::ClearAnalogChannel(Channel);
}
void TAVIKD_CALL ClearAllAnalog() {
    dm::ClearAllAnalog();
}
std::int32_t TAVIKD_CALL ReadAnalogChannel(std::int32_t Channel) {
    return dm::ReadAnalogChannel(Channel);
}
void TAVIKD_CALL ReadAllAnalog(std::int32_t* Value1, std::int32_t* Value2) {
    dm::ReadAllAnalog(Value1, Value2);
}

std::int32_t TAVIKD_CALL ReadCounter(std::int32_t CounterNumber) {
    return dm::ReadCounter(CounterNumber);
}
void TAVIKD_CALL ResetCounter(std::int32_t CounterNumber) {
    dm::ResetCounter(CounterNumber);
}
void TAVIKD_CALL SetCounterDebounceTime(std::int32_t CounterNumber, std::int32_t DebounceTime) {
    dm::SetCounterDebounceTime(CounterNumber, DebounceTime);
}

void TAVIKD_CALL ReadAll(std::int32_t* Values) {
    dm::ReadAll(Values);
}

}  // extern "C"
