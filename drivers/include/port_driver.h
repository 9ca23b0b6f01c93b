/*
 * The port-access driver contract: the four entries that every driver module
 * ("libWinIo32.so" / "WinIo32.dll") exports under these plain names, and the
 * library calls.
 *
 *   InitializeWinIo()               start; success means ports may now be used
 *   ShutdownWinIo()                 undo a successful InitializeWinIo
 *   GetPortVal(port, &value, size)  read `size` bytes of `port` into value
 *   SetPortVal(port, value, size)   write the low `size` bytes of value
 *
 * A driver result is examined only in its low byte: 1 is success, anything
 * else failure. (The original port-access library returns a C++ bool, which
 * leaves the upper bytes of the return register undefined.) The library
 * always passes size 1.
 *
 * Our own drivers export entries more, which the library looks up but does
 * not require (other drivers lack them):
 *
 *   KestrunDriverError()            why the calling thread's last failed
 *                                   entry call failed, in words; NULL or ""
 *                                   when the driver has nothing to say
 *   KestrunDriverLock()             after a successful InitializeWinIo, the
 *                                   lock of the board the driver drives: a
 *                                   file's absolute path on Linux, a mutex's
 *                                   name on Windows; valid until
 *                                   ShutdownWinIo. NULL or "" for the
 *                                   machine's own lock
 *   KestrunDriverAtomic()           after a successful InitializeWinIo, 1
 *                                   (low byte, as a driver result) when the
 *                                   driver makes every register update
 *                                   atomic by itself, against every other
 *                                   user of the board: a GetPortVal of a
 *                                   register followed, on the same thread,
 *                                   by a SetPortVal of it changes only the
 *                                   bits that differ from the value read, in
 *                                   one step with nothing in between, and a
 *                                   configuration bank index write and the
 *                                   data access after it, on the same
 *                                   thread, reach the register indexed
 *                                   whatever other threads or processes do.
 *                                   The library then takes no lock but its
 *                                   in-process one. Anything else: the
 *                                   library takes the board's lock
 *                                   (KestrunDriverLock) around each
 *                                   operation. Valid until ShutdownWinIo
 *   KestrunDriverPath()             after a successful InitializeWinIo, how
 *                                   the driver reaches the board, a few
 *                                   words for people ("kernel driver
 *                                   (/dev/kestrun-board)", "port I/O",
 *                                   "simulated board (PATH)"); valid until
 *                                   ShutdownWinIo. NULL or "" when it has
 *                                   nothing to say
 *
 * On 32-bit Windows the entries use the stdcall convention and are exported
 * undecorated.
 */
#ifndef KESTRUN_PORT_DRIVER_H
#define KESTRUN_PORT_DRIVER_H

#include <stdint.h>

#if defined(_WIN32)
#define PORT_DRIVER_CALL __stdcall
#define PORT_DRIVER_EXPORT __declspec(dllexport)
#else
#define PORT_DRIVER_CALL
#define PORT_DRIVER_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t PortDriverResult;

typedef PortDriverResult(PORT_DRIVER_CALL *InitializeWinIoFn)(void);
typedef PortDriverResult(PORT_DRIVER_CALL *ShutdownWinIoFn)(void);
typedef PortDriverResult(PORT_DRIVER_CALL *GetPortValFn)(uint16_t port, uint32_t *value, uint8_t size);
typedef PortDriverResult(PORT_DRIVER_CALL *SetPortValFn)(uint16_t port, uint32_t value, uint8_t size);
typedef const char *(PORT_DRIVER_CALL *KestrunDriverErrorFn)(void);
typedef const char *(PORT_DRIVER_CALL *KestrunDriverLockFn)(void);
typedef PortDriverResult(PORT_DRIVER_CALL *KestrunDriverAtomicFn)(void);
typedef const char *(PORT_DRIVER_CALL *KestrunDriverPathFn)(void);

/* Declarations for driver modules that implement the contract. */
#if defined(PORT_DRIVER_IMPLEMENTATION)
PORT_DRIVER_EXPORT PortDriverResult PORT_DRIVER_CALL InitializeWinIo(void);
PORT_DRIVER_EXPORT PortDriverResult PORT_DRIVER_CALL ShutdownWinIo(void);
PORT_DRIVER_EXPORT PortDriverResult PORT_DRIVER_CALL GetPortVal(uint16_t port, uint32_t *value, uint8_t size);
PORT_DRIVER_EXPORT PortDriverResult PORT_DRIVER_CALL SetPortVal(uint16_t port, uint32_t value, uint8_t size);
PORT_DRIVER_EXPORT const char *PORT_DRIVER_CALL KestrunDriverError(void);
PORT_DRIVER_EXPORT const char *PORT_DRIVER_CALL KestrunDriverLock(void);
PORT_DRIVER_EXPORT PortDriverResult PORT_DRIVER_CALL KestrunDriverAtomic(void);
PORT_DRIVER_EXPORT const char *PORT_DRIVER_CALL KestrunDriverPath(void);
#endif

#ifdef __cplusplus
}
#endif

#endif /* KESTRUN_PORT_DRIVER_H */
