// A logged-in session against a fake manager, shared by the account, rights,
// list and version suites. The session is made the way a caller makes it:
// the fake manager answers the probe and the login, and every later request
// carries the addresses that the login reply assigned.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "korvane/korvane.h"
#include "lists/lists.h"
#include "core/state.h"
#include "support/fake_manager.h"
#include "support/test_os.h"

namespace ops {

// The 24 key bytes K1 K2 K3; the expected password blocks of the suites were
// made with this key by `openssl enc -des-ede3 -nopad`.
inline constexpr char kPasswordKey[] = "0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123";

// Addresses of the login reply: its sender becomes the manager address, its
// receiver the client address.
inline constexpr std::array<uint8_t, 8> kManagerAddress{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
inline constexpr std::array<uint8_t, 8> kClientAddress{0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8};
// Bytes 4-19 of every request once logged in.
inline const std::string kRequestAddresses = "c1c2c3c4c5c6c7c8 1122334455667788";

inline std::string Zeros(size_t n) { return std::string(2 * n, '0'); }

// 30-byte name fields, as hex.
inline const std::string kAliceField = "0061 006c 0069 0063 0065" + Zeros(20);
inline const std::string kAliciaField = "0061 006c 0069 0063 0069 0061" + Zeros(18);

inline void UseTestKey() {
    test_os::SetEnv("KORVANE_PASSWORD_KEY", kPasswordKey);
    test_os::UnsetEnv("KORVANE_PASSWORD_KEY_FILE");
}

inline void DropKey() {
    test_os::UnsetEnv("KORVANE_PASSWORD_KEY");
    test_os::UnsetEnv("KORVANE_PASSWORD_KEY_FILE");
}

// Probe (accepted version 6.0.0.5) and login; two connections.
inline void Login(fake::FakeManager &manager) {
    manager.Script({fake::Reply(fake::ManagerInfo(1, {6, 0, 0, 5})),
                    fake::Reply(fake::LoginReply(kManagerAddress, kClientAddress, 1))});
    ASSERT_EQ(LoginAdministrator(manager.address(), u"adminpw1", 0), 1);
    ASSERT_EQ(MatrixGetLastError(), ERR_SUCCESS);
    ASSERT_TRUE(manager.WaitForConnections(2));
}

inline void DropLists() {
    FreeUserList();
    FreeServerList();
    FreeRightsList();
}

inline size_t CountNodes(int32_t kind) {
    size_t n = 0;
    void *cursor = GetMatrixListHead(kind);
    while (GetMatrixListNext(kind, &cursor) != nullptr && n < 100000) {
        ++n;
    }
    return n;
}

// Base of the suites: a fresh library, the test key and a session with its
// own fake manager. Operations run after SetUp open connection 3 onwards.
class LiveSession : public ::testing::Test {
protected:
    void SetUp() override {
        ResetLibraryState();
        UseTestKey();
        ASSERT_NO_FATAL_FAILURE(Login(manager));
    }

    void TearDown() override {
        DropLists();
        ResetLibraryState();
    }

    // Ends the session on the library's side only: the endpoint still leads
    // to the fake manager, so a request sent by mistake would be seen.
    void LoseSession() { gState.SessionActive = 0; }

    // The one request sent since the login.
    fake::Bytes OnlyRequest() {
        EXPECT_TRUE(manager.WaitForConnections(3));
        auto requests = manager.Requests();
        EXPECT_EQ(requests.size(), 3u);
        return requests.size() == 3 ? requests[2] : fake::Bytes{};
    }

    // True when no connection followed the login (waits a moment, bounded).
    bool NothingSent() const {
        return !manager.WaitForConnections(3, std::chrono::milliseconds(250)) &&
               manager.Requests().size() == 2;
    }

    fake::FakeManager manager;
};

}  // namespace ops
