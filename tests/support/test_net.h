// Loopback addresses for the tests and benchmarks: every manager, fake
// manager, listener and "nothing listens here" address that a test uses comes
// from here, never from a literal, so that the suites run beside each other,
// beside other helpers' runs and beside any other program on 127.0.0.1.
//
// The range is one /16 of 127.0.0.0/8, set by KORVANE_TEST_NET ("127.N",
// N from 1 to 255; 127.90 when unset). Its lower half hands out single
// addresses (127.N.0.1 to 127.N.127.254), its upper half whole /24 blocks
// (127.N.128.0/24 to 127.N.255.0/24) for a test that needs several
// addresses of one peer group, so a block never holds a single address.
//
// Collisions are avoided with a lock file per address or block in one
// folder, KORVANE_TEST_LOCKS (default $TMPDIR/korvane-test-net, or
// /tmp/korvane-test-net), created on demand: "127.N.x.y" for an address,
// "127.N.x.0-24" for a block. A lease holds an exclusive fcntl record lock
// on its file (on POSIX an open-file-description lock, on Windows
// LockFileEx, which Wine makes as the same kind of lock; the Python tests'
// support takes the same locks), so two leases, in one process or in any
// two, never hold one address; the system drops the lock when its holder
// ends, however it ends, so a killed run leaves no lock that blocks a later
// one. The files themselves stay; only their locks count. Within the lock,
// a candidate whose port 9734 is bound already (by a program that knows
// nothing of the locks, or one still in TIME_WAIT) is skipped. Candidates
// start at a point spread by process id and go round the whole half once.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace test_net {

using Ip = std::array<uint8_t, 4>;

// An address (or a block) held for as long as the lease lives.
class Lease {
public:
    static constexpr intptr_t NO_LOCK = -1;

    Lease() = default;
    Lease(Lease &&other) noexcept;
    Lease &operator=(Lease &&other) noexcept;
    Lease(const Lease &) = delete;
    Lease &operator=(const Lease &) = delete;
    ~Lease();

    bool held() const { return lock_ != NO_LOCK; }
    // The address; of a block, its first host (.1).
    const Ip &ip() const { return ip_; }
    std::string text() const;
    // Of a block: its host .host (1 to 254).
    Ip Host(uint8_t host) const;
    std::string HostText(uint8_t host) const;
#if !defined(_WIN32)
    // Lets the program this process execs hold the lease on: its lock's
    // descriptor stays open across exec. False when it cannot.
    bool KeepAcrossExec() const;
#endif

private:
    friend Lease Take(bool block, const Ip *first);
    void Release();
    Ip ip_{};
    intptr_t lock_ = NO_LOCK;  // the lock file's descriptor (a HANDLE on Windows)
};

// A free address of the range: no other lease holds it and port 9734 on it
// was free when it was taken. Throws std::runtime_error when none is.
Lease TakeAddress();
// A free /24 block of the range, with port 9734 free on every host of it.
Lease TakeBlock();

// An address of the range where nothing listens, the same for the life of
// the process: its lease is held and its port 9734 bound, never listening, so
// a connection to it is refused. Throws std::runtime_error as TakeAddress.
const Ip &UnusedAddress();

// As TakeAddress or TakeBlock, with first the first candidate in place of
// the spread start (first is an address, or a block's first host, of the
// range): for the tests of the allocator itself, and for a second holder
// that starts where another did.
Lease TakeFrom(bool block, const Ip &first);

// The settings as a run gives them: the range's first two octets, and the
// lock folder. Throw std::runtime_error on a malformed KORVANE_TEST_NET.
std::array<uint8_t, 2> Net();
std::string LockFolder();

std::string Text(const Ip &ip);

}  // namespace test_net
