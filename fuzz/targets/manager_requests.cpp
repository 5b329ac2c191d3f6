// The reference manager's request parsing and dispatch, against a store in
// memory. The input is a run of request frames handled in order by one
// manager, so that a login opens a session that later requests use. Each
// frame is preceded by a flags byte and its length (16 bits, high byte
// first); the flags help the fuzzer past what it cannot guess:
//   1  put the session's address (of the last accepted login) and the
//      manager's address into bytes 4-19
//   2  encrypt the password field in place (login, add, update), so that
//      plaintext passwords reach the manager's password checks
//   4  replace the frame with a login of the administrator that succeeds
//   8  set the frame's length field to its length
// Every reply must declare its own length, and every reply to a request
// that the library can send must pass the library's own test of that reply.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "admin/admin.h"
#include "core/replies.h"
#include "harness.h"
#include "lists/lists.h"
#include "protocol/passwords.h"
#include "protocol/protocol.h"
#include "support/frames.h"
#include "wire/password_block.h"

namespace {

using fuzz::Require;

constexpr size_t MAX_FRAMES = 24;
const char16_t ADMIN_PASSWORD[] = u"admin-password";
constexpr size_t ADMIN_PASSWORD_UNITS = 14;

PasswordKey Key() {
    PasswordKey key;
    const uint8_t bytes[PASSWORD_KEY_SIZE] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98,
                                              0x76, 0x54, 0x32, 0x10, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67};
    std::memcpy(key.bytes, bytes, sizeof bytes);
    return key;
}

const std::string &AdminHash() {
    static const std::string hash = [] {
        uint8_t units[2 * ADMIN_PASSWORD_UNITS];
        for (size_t i = 0; i < ADMIN_PASSWORD_UNITS; ++i) {
            units[2 * i] = static_cast<uint8_t>(ADMIN_PASSWORD[i] >> 8);
            units[2 * i + 1] = static_cast<uint8_t>(ADMIN_PASSWORD[i] & 0xFF);
        }
        return HashPassword(units, sizeof units, 1);
    }();
    return hash;
}

std::vector<uint8_t> AdministratorLogin(const PasswordKey &key) {
    std::vector<uint8_t> frame = frames::AdminLoginRequest();
    uint8_t block[PASSWORD_BLOCK_SIZE];
    Require(MakePasswordBlock(key, ADMIN_PASSWORD, ADMIN_PASSWORD_UNITS, block), "login block made");
    PlacePasswordBlock(frame.data(), LOGIN_PASSWORD, block);
    return frame;
}

// Where a request carries a password block in its body, or 0.
size_t PasswordField(const std::vector<uint8_t> &frame) {
    switch (frame[FRAME_COMMAND]) {
    case MSG_LOGIN:
        return LOGIN_PASSWORD;
    case MSG_ADD_USER:
        return ADD_USER_PASSWORD;
    case MSG_UPDATE_USER:
        return UPDATE_USER_PASSWORD;
    default:
        return 0;
    }
}

void EncryptInPlace(const PasswordKey &key, std::vector<uint8_t> &frame) {
    const size_t field = PasswordField(frame);
    if (field == 0 || frame.size() < field + PASSWORD_BODY_BYTES) {
        return;
    }
    uint8_t block[PASSWORD_BLOCK_SIZE];
    std::memcpy(block, frame.data() + field, PASSWORD_BODY_BYTES);
    block[30] = frame[0];
    block[31] = frame[1];
    Require(EncryptPasswordBlock(key, block, block), "block encrypted");
    PlacePasswordBlock(frame.data(), field, block);
}

// Rewrites the header of a frame of at least FRAME_HEADER_SIZE bytes with
// its own length, keeping its command and addresses: in the long form when
// it is in the long form already or too long for the short one. A short
// frame keeps its bytes 0-1, which carry password block bytes 30-31 in the
// requests that hold a block.
void FixLength(std::vector<uint8_t> &frame) {
    const size_t field = frame.size() - 3;
    const bool longForm = IsLongForm(frame.data()) || field >= LENGTH_ESCAPE;
    const uint8_t unused[2] = {frame[0], frame[1]};
    uint8_t sender[ADDRESS_SIZE];
    uint8_t receiver[ADDRESS_SIZE];
    std::memcpy(sender, frame.data() + FRAME_SENDER, ADDRESS_SIZE);
    std::memcpy(receiver, frame.data() + FRAME_RECEIVER, ADDRESS_SIZE);
    WriteFrameHeader(frame.data(), longForm ? FrameForm::Long : FrameForm::Short, frame.size(), frame[FRAME_COMMAND],
                     sender, receiver);
    if (!longForm) {
        std::memcpy(frame.data(), unused, sizeof unused);
    }
}

// The library's own test of the reply to this request, where the library
// sends such a request.
void CheckLibraryAccepts(const std::vector<uint8_t> &request, const std::vector<uint8_t> &reply) {
    const uint8_t *r = reply.data();
    const size_t n = reply.size();
    uint8_t status = 0;
    ListReply list{};
    switch (request[FRAME_COMMAND]) {
    case MSG_MANAGER_INFO_QUERY: {
        ManagerInfo info{};
        Require(ReadManagerInfoReply(r, n, &info), "the library reads the probe reply");
        break;
    }
    case MSG_LOGIN: {
        LoginReply login{};
        Require(ReadLoginReply(r, n, request.data() + LOGIN_NAME, &login), "the library reads the login reply");
        break;
    }
    case MSG_LOGOUT:
        Require(ReadAcknowledgement(r, n, MSG_ADMIN_ACK, ADMIN_ACK_OP_LOGOUT, &status),
                "the library reads the logout acknowledgement");
        break;
    case MSG_ADD_USER:
        Require(ReadAcknowledgement(r, n, MSG_ACK, ACK_OP_ADD_USER, &status), "the library reads the add ack");
        break;
    case MSG_UPDATE_USER:
        Require(ReadAcknowledgement(r, n, MSG_ACK, ACK_OP_UPDATE_USER, &status), "the library reads the update ack");
        break;
    case MSG_DELETE_USER:
        Require(ReadAcknowledgement(r, n, MSG_ACK, ACK_OP_DELETE_USER, &status), "the library reads the delete ack");
        break;
    case MSG_RIGHTS_TABLE:
        Require(ReadRightsControlReply(r, n, request.data() + RIGHTS_TABLE_NAME, &status),
                "the library reads the assignment's reply");
        break;
    case MSG_RIGHTS_CONTROL:
        if (request[RIGHTS_CONTROL_MODE] == RIGHTS_MODE_GET) {
            Require(ReadRightsTableReply(r, n, request.data() + RIGHTS_CONTROL_NAME, &list) &&
                        (list.count > 0 || list.status != 1 || n == RIGHTS_TABLE_STATUS + 1),
                    "the library reads the rights table");
        } else if (request[RIGHTS_CONTROL_MODE] == RIGHTS_MODE_CLEAR) {
            Require(ReadAcknowledgement(r, n, MSG_ACK, ACK_OP_CLEAR_RIGHTS, &status),
                    "the library reads the clear ack");
        }
        break;
    case MSG_LIST_QUERY:
        if (request[LIST_QUERY_SELECTOR] == LIST_SELECT_USERS) {
            Require(ReadListReply(r, n, MSG_USER_LIST, USER_ENTRY_SIZE, &list) && list.count <= USER_LIST_MAX,
                    "the library reads the user list");
        } else if (request[LIST_QUERY_SELECTOR] == LIST_SELECT_SERVERS) {
            Require(ReadListReply(r, n, MSG_SERVER_LIST, SERVER_ENTRY_SIZE, &list) && list.count <= SERVER_LIST_MAX,
                    "the library reads the server list");
        }
        break;
    default:
        Require(false, "no reply to an unknown command");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const PasswordKey key = Key();
    // KORVANE_FUZZ_TRACE=1 prints each request's outcome, for checking seeds.
    static const bool trace = std::getenv("KORVANE_FUZZ_TRACE") != nullptr;
    std::string error;
    auto store = Store::CreateInMemory(AdminHash(), &error);
    Require(store != nullptr, "an in-memory store opens");
    Sessions sessions;
    LoginGuard guard;
    ManagerConfig config;
    config.key = key;
    config.hashIterations = 1;
    config.maxSessions = 3;
    config.sessionIdle = std::chrono::seconds(0);
    const Clock::time_point start{};

    Address session{};
    bool loggedIn = false;
    const uint8_t *at = data;
    const uint8_t *end = data + size;
    for (size_t index = 0; index < MAX_FRAMES && end - at >= 3; ++index) {
        const uint8_t flags = at[0];
        size_t length = static_cast<size_t>(at[1]) << 8 | at[2];
        at += 3;
        length = std::min(length, static_cast<size_t>(end - at));
        std::vector<uint8_t> frame(at, at + length);
        at += length;
        if (flags & 4) {
            frame = AdministratorLogin(key);
        }
        if (frame.size() >= FRAME_HEADER_SIZE) {
            if ((flags & 1) && loggedIn) {
                std::memcpy(frame.data() + FRAME_SENDER, session.data(), ADDRESS_SIZE);
                std::memcpy(frame.data() + FRAME_RECEIVER, config.address.data(), ADDRESS_SIZE);
            }
            if (flags & 2) {
                EncryptInPlace(key, frame);
            }
            if (flags & 8) {
                FixLength(frame);
            }
        }
        const Outcome outcome = HandleRequest(*store, sessions, guard, config, frame.data(), frame.size(),
                                              start + std::chrono::seconds(index));
        const std::vector<uint8_t> &reply = outcome.reply;
        if (trace) {
            std::fprintf(stderr, "request %zu: command 0x%02X, %zu bytes -> reply %zu bytes, status %d\n", index,
                         frame.size() > FRAME_COMMAND ? frame[FRAME_COMMAND] : 0, frame.size(), reply.size(),
                         outcome.status);
        }
        if (reply.empty()) {
            continue;
        }
        Require(frame.size() >= FRAME_HEADER_SIZE && FrameTotalLength(frame.data()) == frame.size(),
                "only a frame that declares its own length is answered");
        Require(reply.size() >= FRAME_HEADER_SIZE && reply.size() <= LONG_FRAME_MAX &&
                    FrameTotalLength(reply.data()) == reply.size(),
                "a reply declares its own length");
        CheckLibraryAccepts(frame, reply);
        if (frame[FRAME_COMMAND] == MSG_LOGIN && reply[LOGIN_REPLY_STATUS] == 1) {
            std::memcpy(session.data(), reply.data() + FRAME_RECEIVER, ADDRESS_SIZE);
            loggedIn = true;
        }
        Require(sessions.Count() <= config.maxSessions, "sessions stay within their limit");
    }
    return 0;
}
