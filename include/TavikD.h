/*
 * TavikD: client library for up to four Tavik USB I/O boards (card addresses 0 to 3).
 *
 * Each board has 8 digital outputs, 5 digital inputs, 2 analog outputs, 2 analog inputs and two
 * 16-bit pulse counters. OpenDevice(n) starts the I/O server of card n and makes n the current
 * card; every other function acts on the current card with one command exchange. Call the
 * functions from one thread at a time, and CloseDevice before the process unloads the library.
 *
 * Failures are reported by OpenDevice only. Decisions this library makes where a call could not
 * otherwise be answered:
 *  - No call waits without end. A server that has ended is noticed within about 100 ms; one that
 *    does not answer within 5 s is ended, as is a started one that has not taken its card within
 *    20 s (a first start may be slow). Its card then counts as not opened: the call returns as
 *    for such a card (read functions give 0) and OpenDevice returns -2.
 *  - A share block that could not be created or mapped (on Linux one that is not a file of the
 *    user's own with mode 0600 and one link, in the user's private directory: $XDG_RUNTIME_DIR,
 *    else /dev/shm/tavik-UID, /run/tavik-0 for root) is never touched: OpenDevice returns -2 for
 *    that card, and the other functions on it do nothing and read 0. OpenDevice tries to create
 *    it again each time.
 *  - After OpenDevice returns -2, errno tells why (Linux): EACCES a share block or its directory
 *    is not a private object of the user, EBUSY another process keeps the block locked, ENOENT
 *    or ENOEXEC the server program is missing or cannot run, ESRCH the server ended before it
 *    answered, ETIMEDOUT it did not answer in time.
 *  - Where the servers are started from, never the current directory or a search path: on
 *    Linux the directory that holds this library, else its "tavikd" subdirectory
 *    (<libdir>/tavikd/ once installed); on Windows the directory of this DLL, else that of the
 *    application's executable, else the system directory, else the Windows directory.
 *  - A server ends by itself when the process that started it ends (it serves nobody then); a
 *    library unloaded without CloseDevice in a process that goes on leaves its servers running.
 *    On Linux the servers get /dev/null as standard input and output; their message boxes go to
 *    the system log (syslog). With TAVIK_DIAGNOSTICS=1 in the environment they also write one
 *    line per event to standard error, which is the application's own (its terminal, or the
 *    journal for a service).
 *  - The servers read the environment variable TAVIK_SIM_BUS: the name of the virtual bus whose
 *    boards they use beside the real ones. A bus that belongs to another user is refused.
 *  - On Windows each output report is padded with zeros to the output report length the device
 *    declares, since the HID stack takes no other length.
 *  - ReadAll and ReadAllAnalog store nothing through a null address (the exchange still takes
 *    place).
 *  - ReadAnalogChannel with a channel other than 1 or 2 reads share word Channel + 11 while that
 *    word lies inside the block (channels -11 to 13; channel 3 gives the low byte of counter 1)
 *    and returns 0 for every other channel.
 *  - SetCounterDebounceTime with a negative DebounceTime posts debounce value 1, as time 0 does.
 *
 * On 32-bit Windows every function uses the stdcall convention; names are undecorated and the
 * ordinals are fixed (shown below).
 */
#ifndef TAVIKD_H
#define TAVIKD_H

#include <stdint.h>

#if defined(_WIN32)
#define TAVIKD_CALL __stdcall
#if defined(TAVIKD_BUILDING)
#define TAVIKD_API __declspec(dllexport)
#else
#define TAVIKD_API __declspec(dllimport)
#endif
#else
#define TAVIKD_CALL
#define TAVIKD_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One-byte Boolean, 1 or 0. The library returns it zero-extended, so a caller that declares the
 * result as a 32-bit integer also reads exactly 1 or 0. */
typedef unsigned char TavikBool;

/* Ordinal 21. Makes the card current (addresses above 3 act as 3, below 0 as 0), starts its
 * server the first time, and probes the board. Returns the card address the board reports, -1
 * while no board has answered, or -2 when the server could not be started or did not answer. */
TAVIKD_API int32_t TAVIKD_CALL OpenDevice(int32_t CardAddress);
/* Ordinal 20. Stops every server this process started. */
TAVIKD_API void TAVIKD_CALL CloseDevice(void);

/* Digital outputs 1..8 and inputs 1..5. */
TAVIKD_API void TAVIKD_CALL WriteAllDigital(int32_t Value);           /* 11: low byte = outputs */
TAVIKD_API void TAVIKD_CALL ClearAllDigital(void);                    /* 9 */
TAVIKD_API void TAVIKD_CALL SetAllDigital(void);                      /* 7 */
TAVIKD_API void TAVIKD_CALL SetDigitalChannel(int32_t Channel);       /* 8 */
TAVIKD_API void TAVIKD_CALL ClearDigitalChannel(int32_t Channel);     /* 10 */
TAVIKD_API TavikBool TAVIKD_CALL ReadDigitalChannel(int32_t Channel); /* 6 */
TAVIKD_API int32_t TAVIKD_CALL ReadAllDigital(void);                  /* 5: inputs as bits 0..4 */

/* Analog outputs and inputs 1..2, levels 0..255. */
TAVIKD_API void TAVIKD_CALL OutputAnalogChannel(int32_t Channel, int32_t Value); /* 17 */
TAVIKD_API void TAVIKD_CALL OutputAllAnalog(int32_t Value1, int32_t Value2);     /* 16 */
TAVIKD_API void TAVIKD_CALL SetAnalogChannel(int32_t Channel);                   /* 13 */
TAVIKD_API void TAVIKD_CALL SetAllAnalog(void);                                  /* 12 */
TAVIKD_API void TAVIKD_CALL ClearAnalogChannel(int32_t Channel);                 /* 15 */
TAVIKD_API void TAVIKD_CALL ClearAllAnalog(void);                                /* 14 */
TAVIKD_API int32_t TAVIKD_CALL ReadAnalogChannel(int32_t Channel);               /* 19 */
TAVIKD_API void TAVIKD_CALL ReadAllAnalog(int32_t* Value1, int32_t* Value2);     /* 18 */

/* Counters 1..2 (other numbers are limited to 1..2). */
TAVIKD_API int32_t TAVIKD_CALL ReadCounter(int32_t CounterNumber); /* 3 */
TAVIKD_API void TAVIKD_CALL ResetCounter(int32_t CounterNumber);   /* 2 */
TAVIKD_API void TAVIKD_CALL SetCounterDebounceTime(int32_t CounterNumber,
                                                   int32_t DebounceTime); /* 1 */

/* Ordinal 4. Values[0..7]: raw digital inputs, card address + 1, analog 1, analog 2,
 * counter 1 low, high, counter 2 low, high, all from one board read. */
TAVIKD_API void TAVIKD_CALL ReadAll(int32_t* Values);

#ifdef __cplusplus
}
#endif

#endif /* TAVIKD_H */
