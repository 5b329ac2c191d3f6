// A connect interrupted by a signal goes on to its outcome, also in a host
// process that holds more descriptors than an fd_set can name.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/select.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/platform.h"
#include "support/fake_manager.h"

namespace {

std::atomic<int> signalsCaught{0};
void CountSignal(int) { signalsCaught.fetch_add(1); }

// The scheduler state letter of a thread of this process ('S' while it waits
// in the kernel), or 0 when it cannot be read.
char ThreadState(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : 0;
}

TEST(PlatformConnect, InterruptedConnectOnAHighDescriptorCompletes) {
    // Room for descriptors above FD_SETSIZE.
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlim_t wanted = FD_SETSIZE + 64;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) {
        GTEST_SKIP() << "descriptor limit too low";
    }
    const rlimit saved = limit;
    if (limit.rlim_cur < wanted) {
        limit.rlim_cur = wanted;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    std::vector<int> filler;
    for (int guard = 0; guard < static_cast<int>(wanted); ++guard) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        filler.push_back(fd);
        if (fd >= static_cast<int>(FD_SETSIZE) + 8) {
            break;
        }
    }

    // A listener whose accept queue is full: a further connect waits for the
    // manager's side until the queue has room again.
    const std::array<uint8_t, 4> address = test_net::UnusedAddress();
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in socketAddress{};
    socketAddress.sin_family = AF_INET;
    socketAddress.sin_port = htons(9735);
    std::memcpy(&socketAddress.sin_addr, address.data(), 4);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&socketAddress), sizeof socketAddress), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    std::vector<int> queued;
    for (int i = 0; i < 2; ++i) {
        int early = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ASSERT_GE(early, 0);
        (void)::connect(early, reinterpret_cast<sockaddr *>(&socketAddress), sizeof socketAddress);
        queued.push_back(early);
    }

    struct sigaction action {};
    action.sa_handler = CountSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the connect returns EINTR
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    const PlatformSocket socket = PlatformOpenStream();
    ASSERT_GE(socket, static_cast<int>(FD_SETSIZE));
    PlatformSetBlocking(socket, true);
    PlatformEndpoint endpoint{};
    endpoint.portNetworkOrder = htons(9735);
    std::memcpy(endpoint.address, address.data(), 4);

    const pthread_t self = ::pthread_self();
    const auto tid = static_cast<pid_t>(::syscall(SYS_gettid));
    std::atomic<bool> done{false};
    std::thread interrupter([&] {
        // Once the connect waits in the kernel, interrupt it, then let the
        // queue drain so that the connect can complete. Every wait is bounded.
        // The connect's SYN is retried after 1, 3, 7 ... seconds; the
        // deadline leaves room for a few retries.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done && ThreadState(tid) != 'S' && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        ::pthread_kill(self, SIGUSR1);
        while (!done && std::chrono::steady_clock::now() < deadline) {
            pollfd ready{listener, POLLIN, 0};
            if (::poll(&ready, 1, 50) > 0) {
                const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (accepted >= 0) {
                    ::close(accepted);
                }
            }
        }
    });
    const bool connected = PlatformConnect(socket, endpoint, nullptr) == 0;
    done = true;
    interrupter.join();
    EXPECT_TRUE(connected);
    EXPECT_GE(signalsCaught.load(), 1);

    PlatformClose(socket);
    ASSERT_EQ(::sigaction(SIGUSR1, &previous, nullptr), 0);
    for (int fd : queued) {
        ::close(fd);
    }
    ::close(listener);
    for (int fd : filler) {
        ::close(fd);
    }
    ::setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
