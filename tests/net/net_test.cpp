// The tests' loopback addresses: never one that another program has bound,
// never one that another lease holds (in this process or another), and a
// holder's end, however it ends, frees its address for the next one.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/process.h"
#endif

#include "support/test_net.h"
#include "wire/frame.h"

namespace {

using test_net::Ip;
using test_net::Lease;

#if defined(_WIN32)
using Socket = SOCKET;
constexpr Socket NO_SOCKET = INVALID_SOCKET;
void CloseSocket(Socket s) {
    ::closesocket(s);
}
#else
using Socket = int;
constexpr Socket NO_SOCKET = -1;
void CloseSocket(Socket s) {
    ::close(s);
}
#endif

// A listener of "another program" on ip port 9734, as a manager's.
class Squatter {
public:
    explicit Squatter(const Ip &ip) {
#if defined(_WIN32)
        WSADATA data;
        (void)::WSAStartup(MAKEWORD(2, 2), &data);
#endif
        socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(MANAGER_PORT);
        std::memcpy(&at.sin_addr, ip.data(), 4);
        bound_ = socket_ != NO_SOCKET && ::bind(socket_, reinterpret_cast<const sockaddr *>(&at), sizeof at) == 0 &&
                 ::listen(socket_, 4) == 0;
    }
    ~Squatter() {
        if (socket_ != NO_SOCKET) CloseSocket(socket_);
    }
    Squatter(const Squatter &) = delete;
    Squatter &operator=(const Squatter &) = delete;
    bool bound() const {
        return bound_;
    }

private:
    Socket socket_ = NO_SOCKET;
    bool bound_ = false;
};

TEST(TestNet, AddressesComeFromTheRangeAndAreDistinct) {
    const std::array<uint8_t, 2> net = test_net::Net();
    std::vector<Lease> leases;
    std::set<Ip> seen;
    for (int i = 0; i < 20; ++i) {
        leases.push_back(test_net::TakeAddress());
        const Ip &ip = leases.back().ip();
        EXPECT_EQ(ip[0], net[0]);
        EXPECT_EQ(ip[1], net[1]);
        EXPECT_LT(ip[2], 128) << leases.back().text() << ": single addresses lie in the lower half";
        EXPECT_TRUE(ip[3] >= 1 && ip[3] <= 254) << leases.back().text();
        EXPECT_TRUE(seen.insert(ip).second) << leases.back().text() << " handed out twice";
    }
    const Lease block = test_net::TakeBlock();
    EXPECT_EQ(block.ip()[1], net[1]);
    EXPECT_GE(block.ip()[2], 128) << block.text() << ": blocks lie in the upper half";
    EXPECT_EQ(block.ip()[3], 1);
    EXPECT_EQ(block.HostText(77),
              std::to_string(net[0]) + "." + std::to_string(net[1]) + "." + std::to_string(block.ip()[2]) + ".77");
}

TEST(TestNet, AnAddressAnotherProgramHasBoundIsSkipped) {
    Ip taken;
    {
        const Lease first = test_net::TakeAddress();
        taken = first.ip();
    }  // the lease is gone: only the listener below keeps the address now
    const Squatter squatter(taken);
    ASSERT_TRUE(squatter.bound()) << test_net::Text(taken);
    const Lease next = test_net::TakeFrom(false, taken);
    EXPECT_NE(next.ip(), taken) << "handed out an address another program listens on";
    const Squatter mine(next.ip());
    EXPECT_TRUE(mine.bound()) << next.text() << " was handed out but cannot be bound";
}

TEST(TestNet, ABlockWithOneHostBoundIsSkipped) {
    Ip taken;
    {
        const Lease first = test_net::TakeBlock();
        taken = first.ip();
    }
    const Squatter squatter({taken[0], taken[1], taken[2], 200});
    ASSERT_TRUE(squatter.bound());
    const Lease next = test_net::TakeFrom(true, taken);
    EXPECT_NE(next.ip()[2], taken[2]) << "handed out a block with a host another program listens on";
}

TEST(TestNet, AnAddressAnotherLeaseHoldsIsSkipped) {
    const Lease held = test_net::TakeAddress();
    const Lease next = test_net::TakeFrom(false, held.ip());
    EXPECT_NE(next.ip(), held.ip());
    const Lease heldBlock = test_net::TakeBlock();
    const Lease nextBlock = test_net::TakeFrom(true, heldBlock.ip());
    EXPECT_NE(nextBlock.ip(), heldBlock.ip());
}

TEST(TestNet, AMalformedRangeSettingIsRefused) {
    for (const char *bad : {"127", "127.0", "127.256", "10.1", "127.1.2", "127.x", "127.07"}) {
#if defined(_WIN32)
        ::_putenv_s("KORVANE_TEST_NET", bad);
#else
        ::setenv("KORVANE_TEST_NET", bad, 1);
#endif
        EXPECT_THROW(test_net::TakeAddress(), std::runtime_error) << bad;
    }
#if defined(_WIN32)
    ::_putenv_s("KORVANE_TEST_NET", "127.91");
#else
    ::setenv("KORVANE_TEST_NET", "127.91", 1);
#endif
    const Lease moved = test_net::TakeAddress();
    EXPECT_EQ(moved.text().rfind("127.91.", 0), 0u) << moved.text();
#if defined(_WIN32)
    ::_putenv_s("KORVANE_TEST_NET", "");
#else
    ::unsetenv("KORVANE_TEST_NET");
#endif
}

#if !defined(_WIN32)

// korvane-test-net in a process of its own, from the given first candidate:
// its lease's address, read from the file it writes, and the process that
// holds the lease (cat, until its input closes).
struct OtherHolder {
    test_process::Process process;
    std::string address;
};

OtherHolder HoldElsewhere(const char *kind, const Ip &from, const std::string &file) {
    test_process::Launch launch;
    launch.argv = {KORVANE_TEST_NET_BIN, kind, "--from", test_net::Text(from), "--write", file, "--", "cat"};
    launch.input = test_process::Stream::Pipe();
    launch.output = test_process::Stream::Null();
    OtherHolder holder{test_process::Process(launch), {}};
    for (int slice = 0; slice < 500 && holder.address.empty(); ++slice) {
        std::ifstream in(file);
        std::getline(in, holder.address);
        if (holder.address.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return holder;
}

TEST(TestNet, TwoProcessesNeverHoldOneAddress) {
    const std::string file = ::testing::TempDir() + "test_net_" + std::to_string(::getpid());
    for (const char *kind : {"address", "block"}) {
        SCOPED_TRACE(kind);
        std::remove(file.c_str());
        const bool block = std::string(kind) == "block";
        const Lease mine = block ? test_net::TakeBlock() : test_net::TakeAddress();
        // Both start from the same candidate: only the lock keeps them apart.
        OtherHolder other = HoldElsewhere(kind, mine.ip(), file);
        ASSERT_FALSE(other.address.empty());
        EXPECT_NE(other.address, mine.text());
        // And the other way round: this process starts where the other holds.
        Ip theirs{};
        ASSERT_EQ(
            std::sscanf(other.address.c_str(), "%hhu.%hhu.%hhu.%hhu", &theirs[0], &theirs[1], &theirs[2], &theirs[3]),
            4);
        {
            const Lease again = test_net::TakeFrom(block, theirs);
            EXPECT_NE(again.ip(), theirs);
        }
        // A holder that is killed leaves no lock behind: its address is free.
        other.process.Signal(SIGKILL);
        other.process.Wait();
        const Lease after = test_net::TakeFrom(block, theirs);
        EXPECT_EQ(after.ip(), theirs) << "a killed holder's lock still blocks " << other.address;
    }
    std::remove(file.c_str());
}

#endif

}  // namespace
