// The tests' loopback addresses: a lock file per address or block, and a
// probe of port 9734 (see test_net.h for the rules).
#include "support/test_net.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#if defined(_WIN32)
#include <winsock2.h>  // before windows.h, which would bring the old winsock.h

#include <windows.h>
#else
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "wire/frame.h"

namespace test_net {

namespace {

constexpr uint8_t DEFAULT_NET = 90;
constexpr const char *FOLDER_NAME = "korvane-test-net";
// Third octets of the two halves of the range.
constexpr unsigned ADDRESS_ROWS = 128;  // 0..127: single addresses
constexpr unsigned BLOCK_FIRST = 128;   // 128..255: /24 blocks
constexpr unsigned BLOCK_COUNT = 128;
constexpr unsigned HOSTS = 254;  // .1 to .254

std::atomic<uint32_t> takes{0};

constexpr intptr_t NO_LOCK = Lease::NO_LOCK;

#if defined(_WIN32)
uint32_t ProcessId() {
    return static_cast<uint32_t>(::GetCurrentProcessId());
}

void MakeFolder(const std::string &path) {
    (void)::CreateDirectoryA(path.c_str(), nullptr);
}

// An exclusive lock on the file's first byte, made by Wine as an fcntl lock.
intptr_t TryLock(const std::string &path) {
    const HANDLE file = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return NO_LOCK;
    }
    OVERLAPPED at{};
    if (!::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        ::CloseHandle(file);
        return NO_LOCK;
    }
    return reinterpret_cast<intptr_t>(file);
}

void Unlock(intptr_t lock) {
    ::CloseHandle(reinterpret_cast<HANDLE>(lock));  // the lock goes with the handle
}

using Socket = SOCKET;
constexpr Socket NO_SOCKET = INVALID_SOCKET;

Socket OpenSocket() {
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started ? ::socket(AF_INET, SOCK_STREAM, 0) : NO_SOCKET;
}

void CloseSocket(Socket socket) {
    ::closesocket(socket);
}
#else
uint32_t ProcessId() {
    return static_cast<uint32_t>(::getpid());
}

void MakeFolder(const std::string &path) {
    // Open to every user of the machine, as /tmp is: each lock file is its
    // holder's, and a lock is only taken, never read.
    if (::mkdir(path.c_str(), 01777) == 0) {
        (void)::chmod(path.c_str(), 01777);  // past the umask
    }
}

// An exclusive open-file-description lock on the whole file: it conflicts
// with every other such lock and with the POSIX record locks that Python's
// lockf and Wine's LockFileEx make, and it ends with the last descriptor of
// its open (the process's end included), not with another close elsewhere.
intptr_t TryLock(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        return NO_LOCK;
    }
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_SETLK, &whole) != 0) {
        ::close(fd);
        return NO_LOCK;
    }
    return fd;
}

void Unlock(intptr_t lock) {
    ::close(static_cast<int>(lock));
}

using Socket = int;
constexpr Socket NO_SOCKET = -1;

Socket OpenSocket() {
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

void CloseSocket(Socket socket) {
    ::close(socket);
}
#endif

// A socket bound to ip port 9734 (without SO_REUSEADDR, so a connection
// there in TIME_WAIT keeps it from binding too), or NO_SOCKET.
Socket BindPort(const Ip &ip) {
    const Socket bound = OpenSocket();
    if (bound == NO_SOCKET) {
        return NO_SOCKET;
    }
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(MANAGER_PORT);
    std::memcpy(&at.sin_addr, ip.data(), 4);
    if (::bind(bound, reinterpret_cast<const sockaddr *>(&at), sizeof at) != 0) {
        CloseSocket(bound);
        return NO_SOCKET;
    }
    return bound;
}

bool PortFree(const Ip &ip) {
    const Socket probe = BindPort(ip);
    if (probe == NO_SOCKET) {
        return false;
    }
    CloseSocket(probe);
    return true;
}

// Candidate index of this process's next take, spread over count.
unsigned SpreadStart(unsigned count) {
    const uint64_t mix = static_cast<uint64_t>(ProcessId()) * 2654435761u + takes.fetch_add(1) * 40503u;
    return static_cast<unsigned>(mix % count);
}

bool BlockFree(const Ip &first) {
    for (unsigned host = 1; host <= HOSTS; ++host) {
        const Ip ip = {first[0], first[1], first[2], static_cast<uint8_t>(host)};
        if (!PortFree(ip)) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string Text(const Ip &ip) {
    return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
           std::to_string(ip[3]);
}

std::array<uint8_t, 2> Net() {
    const char *setting = std::getenv("KORVANE_TEST_NET");
    if (setting == nullptr || *setting == '\0') {
        return {127, DEFAULT_NET};
    }
    const std::string text = setting;
    if (text.rfind("127.", 0) != 0 || text.size() < 5 || text.size() > 7 ||
        text.find_first_not_of("0123456789", 4) != std::string::npos || (text[4] == '0' && text.size() > 5)) {
        throw std::runtime_error("KORVANE_TEST_NET=" + text + ": not 127.N with N from 1 to 255");
    }
    const unsigned second = static_cast<unsigned>(std::stoul(text.substr(4)));
    if (second < 1 || second > 255) {
        throw std::runtime_error("KORVANE_TEST_NET=" + text + ": not 127.N with N from 1 to 255");
    }
    return {127, static_cast<uint8_t>(second)};
}

std::string LockFolder() {
    const char *setting = std::getenv("KORVANE_TEST_LOCKS");
    if (setting != nullptr && *setting != '\0') {
        return setting;
    }
    const char *temporary = std::getenv("TMPDIR");
    return std::string(temporary != nullptr && *temporary != '\0' ? temporary : "/tmp") + "/" + FOLDER_NAME;
}

// The candidate index of an address (or a block's first host) of the range.
unsigned IndexOf(bool block, const Ip &ip) {
    const std::array<uint8_t, 2> net = Net();
    const bool inBlocks = ip[2] >= BLOCK_FIRST;
    if (ip[0] != net[0] || ip[1] != net[1] || inBlocks != block || (!block && (ip[3] < 1 || ip[3] > HOSTS))) {
        throw std::runtime_error(Text(ip) + " is no " + (block ? "block" : "address") + " of the range");
    }
    return block ? ip[2] - BLOCK_FIRST : ip[2] * HOSTS + (ip[3] - 1);
}

Lease Take(bool block, const Ip *first) {
    const std::array<uint8_t, 2> net = Net();
    const std::string folder = LockFolder();
    MakeFolder(folder);
    const unsigned count = block ? BLOCK_COUNT : ADDRESS_ROWS * HOSTS;
    const unsigned start = first != nullptr ? IndexOf(block, *first) : SpreadStart(count);
    for (unsigned step = 0; step < count; ++step) {
        const unsigned index = (start + step) % count;
        const Ip ip =
            block ? Ip{net[0], net[1], static_cast<uint8_t>(BLOCK_FIRST + index), 1}
                  : Ip{net[0], net[1], static_cast<uint8_t>(index / HOSTS), static_cast<uint8_t>(1 + index % HOSTS)};
        const std::string name = block ? Text({ip[0], ip[1], ip[2], 0}) + "-24" : Text(ip);
        const intptr_t lock = TryLock(folder + "/" + name);
        if (lock == NO_LOCK) {
            continue;
        }
        if (block ? BlockFree(ip) : PortFree(ip)) {
            Lease lease;
            lease.ip_ = ip;
            lease.lock_ = lock;
            return lease;
        }
        Unlock(lock);
    }
    throw std::runtime_error(std::string("no free loopback ") + (block ? "block" : "address") + " in " +
                             std::to_string(net[0]) + "." + std::to_string(net[1]) + ".0.0/16 (locks in " + folder +
                             ")");
}

Lease TakeAddress() {
    return Take(false, nullptr);
}

Lease TakeBlock() {
    return Take(true, nullptr);
}

Lease TakeFrom(bool block, const Ip &first) {
    return Take(block, &first);
}

const Ip &UnusedAddress() {
    // Made once; a failure throws here again on the next call.
    static const Lease lease = [] {
        for (int attempt = 0; attempt < 20; ++attempt) {
            Lease taken = TakeAddress();
            if (BindPort(taken.ip()) != NO_SOCKET) {
                return taken;  // the socket stays bound until the process ends
            }
        }
        throw std::runtime_error("no loopback address of the range to keep unused");
    }();
    return lease.ip();
}

Lease::Lease(Lease &&other) noexcept : ip_(other.ip_), lock_(other.lock_) {
    other.lock_ = NO_LOCK;
}

Lease &Lease::operator=(Lease &&other) noexcept {
    if (this != &other) {
        Release();
        ip_ = other.ip_;
        lock_ = other.lock_;
        other.lock_ = NO_LOCK;
    }
    return *this;
}

Lease::~Lease() {
    Release();
}

void Lease::Release() {
    if (lock_ != NO_LOCK) {
        Unlock(lock_);
        lock_ = NO_LOCK;
    }
}

std::string Lease::text() const {
    return Text(ip_);
}

Ip Lease::Host(uint8_t host) const {
    return {ip_[0], ip_[1], ip_[2], host};
}

std::string Lease::HostText(uint8_t host) const {
    return Text(Host(host));
}

#if !defined(_WIN32)
bool Lease::KeepAcrossExec() const {
    const int fd = static_cast<int>(lock_);
    const int flags = ::fcntl(fd, F_GETFD);
    return lock_ != NO_LOCK && flags >= 0 && ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) == 0;
}
#endif

}  // namespace test_net
