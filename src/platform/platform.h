// The one layer of the library that touches the operating system, with one
// implementation per system (posix/, win32/). Each group of calls lives in its
// own source file and object group, so that a program links only the groups
// it uses and a test build can link a replacement of a group (start-up, heap,
// version resource) to force faults. No system header is included here.
#pragma once

#include <cstddef>
#include <cstdint>

// Socket interface start-up and shut-down (startup.cpp). The platform counts
// start-ups; a shut-down with no start-up outstanding fails.
inline constexpr uint16_t PLATFORM_SOCKET_VERSION = 0x0202;  // 2.2: major in the low byte
inline constexpr int32_t PLATFORM_SOCKET_ERROR = -1;
// Returns 0 and the granted version on success, nonzero on failure.
int32_t PlatformStartup(uint16_t requested, uint16_t *granted);
// Returns 0 on success, PLATFORM_SOCKET_ERROR on failure.
int32_t PlatformCleanup();

// IPv4 TCP sockets (net.cpp). Calls interrupted by a signal are retried;
// send never raises SIGPIPE. Sockets are not inherited by child processes.
// The handle is the system's own: a descriptor on POSIX, a Winsock SOCKET
// (an unsigned pointer-sized value) on Windows.
#if defined(_WIN32)
using PlatformSocket = uintptr_t;
inline constexpr PlatformSocket PLATFORM_INVALID_SOCKET = ~uintptr_t{0};
#else
using PlatformSocket = int;
inline constexpr PlatformSocket PLATFORM_INVALID_SOCKET = -1;
#endif

// An IPv4 endpoint: the port in network order and the 4 address bytes in
// network order, as a socket address holds them.
struct PlatformEndpoint {
    uint16_t portNetworkOrder;
    uint8_t address[4];
};

// A point in time on the platform's monotonic clock, in microseconds. The
// connect, send and receive calls take a deadline: with null they wait as
// long as the platform's blocking call does and make no other system call;
// otherwise they wait, on a non-blocking socket, only until the deadline,
// and a call interrupted by a signal goes on against the same deadline.
struct PlatformDeadline {
    uint64_t microseconds;
};
PlatformDeadline PlatformDeadlineAfter(uint32_t milliseconds);
// What connect, send and receive return when the deadline passed first.
inline constexpr long PLATFORM_TIMED_OUT = -2;

PlatformSocket PlatformOpenStream();
// Blocking mode for an exchange without a deadline, non-blocking mode for one
// with a deadline, set once on a socket just opened: at most one call (on
// Windows none for the blocking mode, which every new socket has).
void PlatformSetBlocking(PlatformSocket socket, bool blocking);
// Returns 0 when connected, -1 on failure, or PLATFORM_TIMED_OUT. With a
// deadline it may also return 0 while the connection is still under way
// (POSIX): the first PlatformSend then waits for it, within the same
// deadline, and reports a failed connection as a failed send. (A Winsock
// send does not wait for a connect under way, so on Windows the connect
// itself waits within the deadline.)
long PlatformConnect(PlatformSocket socket, const PlatformEndpoint &endpoint, const PlatformDeadline *deadline);
// Returns the count sent or received (at least 1 byte unless length is 0),
// -1 on error, or PLATFORM_TIMED_OUT; a receive of 0 means the peer closed
// the connection.
long PlatformSend(PlatformSocket socket, const void *bytes, size_t length, const PlatformDeadline *deadline);
long PlatformReceive(PlatformSocket socket, void *bytes, size_t length, const PlatformDeadline *deadline);
void PlatformClose(PlatformSocket socket);
uint16_t PlatformHostToNetwork16(uint16_t value);

// A whole buffer sent on a blocking stream socket that the caller made itself
// (send_all.cpp, its own object group): for the programs beside the library,
// the manager, the tests' fake manager and the benchmarks' responder, whose
// sockets are not the library's. Never raises SIGPIPE, and a send interrupted
// by a signal goes on. True when every byte went out. socket is a descriptor
// on POSIX and a Winsock SOCKET on Windows.
bool SendAllOnSocket(uintptr_t socket, const void *bytes, size_t length);

// The library's locks (lock.cpp): PLATFORM_LOCK_COUNT of them, numbered
// from 0, each initialised statically, so no constructor runs and no first
// call races to make one. Not recursive: a call holds each at most once.
inline constexpr size_t PLATFORM_LOCK_COUNT = 5;
void PlatformLock(size_t lock);
void PlatformUnlock(size_t lock);

// One 32-bit code per thread, in the system's per-thread storage
// (thread_code.cpp): set, read and forgotten by the calling thread alone,
// without a lock and without allocating. Get returns false while the thread
// has set none since it began or last forgot it. Nothing is held for a
// thread beyond its storage, so a thread that ends leaves nothing. On
// Windows the storage is a TLS slot, taken when the library is loaded (and
// again by HoldThreadCodes after a release) and given back by
// ReleaseThreadCodes at unload; while no slot is held, Set does nothing and
// Get returns false. On POSIX both are no-ops. Codes are small (a status
// byte or a library code): values from -2^30 to 2^30 - 1 are kept whole.
void PlatformSetThreadCode(int32_t code);
bool PlatformGetThreadCode(int32_t *code);
void PlatformForgetThreadCode();
void PlatformHoldThreadCodes();
void PlatformReleaseThreadCodes();

// The process heap (heap.cpp). Allocation returns null on failure.
void *PlatformAllocate(size_t size);
void PlatformRelease(void *block);

// Settings (settings.cpp): an environment variable, and a small file. Texts
// are UTF-8 (on Windows the wide calls are used, so a value or a file path
// may hold any Unicode character). Both
// return the number of bytes written to out (no terminator is counted), or
// PLATFORM_SETTING_ABSENT when the variable is not set or the file cannot be
// read, or PLATFORM_SETTING_TOO_LONG when it does not fit capacity - 1. A
// file that is not a regular file (a FIFO, a device, a directory) counts as
// one that cannot be read, and is never waited for.
// The copy is terminated; callers wipe it after use.
inline constexpr long PLATFORM_SETTING_ABSENT = -1;
inline constexpr long PLATFORM_SETTING_TOO_LONG = -2;
long PlatformReadEnvironment(const char *name, char *out, size_t capacity);
long PlatformReadSmallFile(const char *path, char *out, size_t capacity);

// The library's own version resource (version_resource.cpp): copies the
// FileVersion text, terminated, and returns true, or false when it cannot be
// had or does not fit.
bool PlatformReadFileVersion(char *out, size_t capacity);

// Copies length bytes to a caller's buffer without faulting (guarded_write.cpp):
// returns false when the destination is not writable memory of this process.
// Read-only memory is never written and a guard page is never touched. The
// posix/ folder's copy is Linux's: process_vm_writev on the process itself,
// or a pipe where that call is not permitted; another POSIX system needs its
// own guarded_write.cpp.
bool PlatformWriteGuarded(void *destination, const void *source, size_t length);

// Converts length bytes of 8-bit text from the process's ANSI code page into
// UTF-16 units, in composite form (text.cpp). Writes at most capacity units
// and no terminator; returns the count written, 0 on failure or when the
// text needs more than capacity units.
size_t PlatformWidenAnsi(const char *text, size_t length, char16_t *destination, size_t capacity);

// Three-key Triple-DES (K1, K2, K3 = key bytes 0-7, 8-15, 16-23) in ECB mode
// without padding, over length bytes, a multiple of 8 (cipher.cpp). The two
// buffers may be the same. Returns false when the cipher cannot be run. The
// key schedule lives only for the call.
inline constexpr size_t PLATFORM_TRIPLE_DES_KEY_SIZE = 24;
bool PlatformEncryptTripleDesEcb(const uint8_t *key, const uint8_t *input, uint8_t *output, size_t length);
// Gives back what the cipher keeps from one call to the next (the CryptoAPI
// provider on Windows; nothing on POSIX). The unload step runs it; a later
// encryption acquires it again.
void PlatformReleaseCipher();
