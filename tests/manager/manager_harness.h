// A real korvane-manager inside the test process: its store in a temporary
// directory (or in memory), its listener on a loopback address of its own, its
// event loop and workers on their own threads. The library under test talks
// to it over TCP like to any manager.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "protocol/passwords.h"
#include "protocol/protocol.h"
#include "server/server.h"
#include "common/status.h"
#include "store/store.h"
#include "support/frames.h"
#include "support/test_net.h"
#include "wire/frame.h"
#include "wire/name_field.h"
#include "wire/password_block.h"

namespace mgr {

// The 24 key bytes K1 K2 K3 that the library and the manager share in tests.
inline constexpr char kKeyText[] = "0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123";
inline constexpr char16_t kAdminPassword[] = u"adminpw1";
// Low hash cost: the tests make many hashes; the scheme is the same.
inline constexpr uint32_t kTestIterations = MIN_HASH_ITERATIONS;

inline void UseTestKey() {
    setenv("KORVANE_PASSWORD_KEY", kKeyText, 1);
    unsetenv("KORVANE_PASSWORD_KEY_FILE");
}

inline PasswordKey TestKey() {
    PasswordKey key{};
    EXPECT_TRUE(ParsePasswordKey(kKeyText, sizeof kKeyText - 1, &key));
    return key;
}

// The big-endian bytes of a password, as the manager hashes them.
inline std::vector<uint8_t> PasswordBytes(const std::u16string &units) {
    std::vector<uint8_t> bytes;
    for (char16_t unit : units) {
        bytes.push_back(static_cast<uint8_t>(unit >> 8));
        bytes.push_back(static_cast<uint8_t>(unit & 0xFF));
    }
    return bytes;
}

inline std::string HashOf(const std::u16string &password) {
    const std::vector<uint8_t> bytes = PasswordBytes(password);
    return HashPassword(bytes.data(), bytes.size(), kTestIterations);
}

inline NameKey Key(const std::u16string &name) {
    std::vector<uint8_t> bytes = PasswordBytes(name);
    return NameKey(bytes.begin(), bytes.end());
}

inline ManagerConfig TestConfig() {
    ManagerConfig config;
    config.key = TestKey();
    config.hashIterations = kTestIterations;
    // These suites mix wrong and right passwords from 127.0.0.1.
    config.loginFailures = 0;
    config.loginFailuresPerWindow = 0;
    return config;
}

// One manager: store, configuration and server thread.
class RunningManager {
public:
    ~RunningManager() { Stop(); }

    // Starts a server on an address of the tests' range (support/test_net.h)
    // of its own, or on the given one, for a restart.
    bool Start(Store &store, const ManagerConfig &config, ServerOptions options = {},
               const std::array<uint8_t, 4> *at = nullptr) {
        Stop();
        config_ = config;
        server_ = std::make_unique<Server>();
        // A program that takes no leases may bind the address between the
        // lease's probe and the listen: then the next lease is tried.
        for (uint32_t attempt = 0; attempt < 20; ++attempt) {
            if (at == nullptr) {
                lease_ = test_net::TakeAddress();
            }
            ip_ = at != nullptr ? *at : lease_.ip();
            std::memcpy(options.listen, ip_.data(), 4);
            const int error = server_->Listen(options);
            if (error == 0) {
                thread_ = std::thread([this, &store] { code_ = server_->Run(store, config_); });
                return true;
            }
            if (at != nullptr || error != EADDRINUSE) {
                return false;
            }
        }
        return false;
    }

    // Stops the server and waits for its requests in flight. Returns Run's code.
    int Stop() {
        if (thread_.joinable()) {
            server_->Stop();
            thread_.join();
        }
        server_.reset();
        return code_;
    }

    const uint8_t *ip() const { return ip_.data(); }
    const std::array<uint8_t, 4> &address() const { return ip_; }

private:
    ManagerConfig config_;
    std::unique_ptr<Server> server_;
    std::thread thread_;
    test_net::Lease lease_;  // held across restarts on the same address
    std::array<uint8_t, 4> ip_{};
    int code_ = -1;
};

// The administrator's name field, as logins and logouts carry it.
inline constexpr const uint8_t *kAdminField = ADMIN_NAME_FIELD.data();

// The manager information query the library sends first, on every login
// and version query.
inline std::vector<uint8_t> ProbeRequest() {
    return frames::ProbeRequest();
}

// The login request of "admin" with password, its block made with key, as
// the library sends it before its first session.
inline std::vector<uint8_t> LoginRequest(const PasswordKey &key, const std::u16string &password) {
    std::vector<uint8_t> frame = frames::AdminLoginRequest();
    uint8_t block[PASSWORD_BLOCK_SIZE];
    EXPECT_TRUE(MakePasswordBlock(key, password.data(), password.size(), block));
    PlacePasswordBlock(frame.data(), LOGIN_PASSWORD, block);
    return frame;
}

// A user list request of the session at address.
inline std::vector<uint8_t> UserListRequest(const Address &session) {
    return frames::UserListRequest(session.data(), OWN_MANAGER_ADDRESS.data());
}

// A raw TCP client for frames the library never sends, from the loopback
// source address given (127.0.0.1 when none is). Every wait is bounded.
class RawClient {
public:
    explicit RawClient(const std::array<uint8_t, 4> &ip, const std::array<uint8_t, 4> *source = nullptr,
                       int waitSeconds = 5) {
        socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval limit{waitSeconds, 0};
        ::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        if (source != nullptr) {
            // The port is chosen at connect, by the whole address pair.
            const int one = 1;
            ::setsockopt(socket_, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
            sockaddr_in from{};
            from.sin_family = AF_INET;
            std::memcpy(&from.sin_addr, source->data(), 4);
            if (::bind(socket_, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0) {
                return;
            }
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(MANAGER_PORT);
        std::memcpy(&to.sin_addr, ip.data(), 4);
        connected_ = ::connect(socket_, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0;
    }
    ~RawClient() {
        if (socket_ >= 0) ::close(socket_);
    }
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;

    bool connected() const { return connected_; }

    // True when the manager closed the connection within waitMs; false while
    // it stays open.
    bool ClosedWithin(int waitMs) {
        pollfd ready{socket_, POLLIN | POLLRDHUP, 0};
        if (::poll(&ready, 1, waitMs) <= 0) return false;
        uint8_t byte = 0;
        return ::recv(socket_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
    }

    // Sends a whole request and reads the whole reply; empty when none came.
    std::vector<uint8_t> Exchange(const std::vector<uint8_t> &request) {
        bool closed = false;
        if (!connected_ || !Send(request)) return {};
        return ReadToClose(&closed);
    }

    bool Send(const std::vector<uint8_t> &bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(socket_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    // Reads until the manager closes the connection (or the wait passes
    // without a byte, or 70000 bytes arrived). closed tells whether it was closed.
    std::vector<uint8_t> ReadToClose(bool *closed) {
        std::vector<uint8_t> bytes;
        *closed = false;
        uint8_t chunk[4096];
        while (bytes.size() < 70000) {
            const ssize_t n = ::recv(socket_, chunk, sizeof chunk, 0);
            if (n == 0) {
                *closed = true;
                break;
            }
            if (n < 0) {
                // A close with request bytes left unread resets the connection.
                *closed = errno == ECONNRESET;
                break;
            }
            bytes.insert(bytes.end(), chunk, chunk + n);
        }
        return bytes;
    }

private:
    int socket_ = -1;
    bool connected_ = false;
};

// A temporary directory, removed with everything in it.
class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/korvane-manager-test-XXXXXX";
        const char *made = ::mkdtemp(pattern);
        path_ = made != nullptr ? made : "";
    }
    ~TempDir() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    std::string File(const std::string &name) const { return path_ + "/" + name; }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

}  // namespace mgr
