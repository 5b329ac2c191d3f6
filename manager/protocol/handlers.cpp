// The handler of each request: what the manager does, and the reply it makes.
#include "protocol/request.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "common/log.h"
#include "common/status.h"
#include "protocol/passwords.h"

namespace requests {

namespace {

// The probe reply, MSG_MANAGER_INFO: 66 bytes, short form.
constexpr size_t PROBE_REPLY_SIZE = PROBE_REPLY_MIN_SIZE;
constexpr size_t PROBE_REPLY_STATUS = 20;
constexpr size_t PROBE_REPLY_PRODUCT = 22;  // bytes 22-61: product name, ASCII, zero-padded
constexpr size_t PROBE_REPLY_PRODUCT_SIZE = PROBE_REPLY_VERSION - PROBE_REPLY_PRODUCT;
constexpr char PRODUCT_NAME[] = "korvane-manager";
static_assert(sizeof PRODUCT_NAME <= PROBE_REPLY_PRODUCT_SIZE);

constexpr size_t LOGIN_REPLY_SIZE = LOGIN_REPLY_MIN_SIZE;              // 51
constexpr size_t RIGHTS_CONTROL_REPLY_SIZE = RIGHTS_CONTROL_MIN_SIZE;  // 51
constexpr size_t RIGHTS_TABLE_EMPTY_SIZE = RIGHTS_TABLE_STATUS + 1;    // 51
constexpr size_t LIST_EMPTY_SIZE = LIST_STATUS + 1;                    // 21
constexpr size_t USER_LIST_LIMIT = static_cast<size_t>(USER_LIST_MAX);
constexpr size_t RIGHTS_LIMIT = static_cast<size_t>(RIGHTS_FETCH_MAX);

}  // namespace

template <>
Outcome Handle<MSG_MANAGER_INFO_QUERY>(const Request &request) {
    const bool good =
        request.AddressedBeforeLogin() && request.frame[20] == PROBE_PAYLOAD_0 && request.frame[21] == PROBE_PAYLOAD_1;
    const int status = good ? MANAGER_STATUS_OK : MANAGER_STATUS_BAD_REQUEST;
    Bytes reply = NewReply(MSG_MANAGER_INFO, PROBE_REPLY_SIZE, FrameForm::Short, request.config, nullptr);
    reply[PROBE_REPLY_RULE] = request.config.versionRule;
    reply[PROBE_REPLY_STATUS] = static_cast<uint8_t>(status);
    std::memcpy(reply.data() + PROBE_REPLY_PRODUCT, PRODUCT_NAME, sizeof PRODUCT_NAME - 1);
    std::memcpy(reply.data() + PROBE_REPLY_VERSION, request.config.version.data(), 4);
    return Finish(MSG_MANAGER_INFO_QUERY, std::move(reply), status);
}

int64_t SecondsLeft(Clock::duration left) {
    return std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(left).count());
}

// Whether the password of a login frame for "admin" is the administrator's:
// true or false, or a store failure. Counts the hash.
int VerifyAdministrator(const Request &request, const PasswordText &password, bool *matches) {
    std::string stored;
    if (request.store.AdminPasswordHash(&stored) != StoreResult::Ok) {
        return MANAGER_STATUS_STORE_FAILURE;
    }
    *matches = VerifyPassword(stored, password.bytes, password.length());
    LoginCounters &counters = *request.config.counters;
    counters.hashed.fetch_add(1, std::memory_order_relaxed);
    counters.hashedFailed.fetch_add(*matches ? 0 : 1, std::memory_order_relaxed);
    return MANAGER_STATUS_OK;
}

// The login's status: its password checked, unless the login guard refuses
// it without a hash (the peer's delay, the spent budget; *left then says for
// how long), and the outcome settled with the guard (*trustedAt, when the
// store is to record the peer's login, is its time; else 0).
int CheckAdministrator(const Request &request, Clock::duration *left, int64_t *trustedAt) {
    if (!request.AddressedBeforeLogin()) {
        return MANAGER_STATUS_BAD_REQUEST;
    }
    const ManagerConfig &config = request.config;
    PasswordText password;
    const bool hashable = std::memcmp(request.frame + LOGIN_NAME, ADMIN_NAME_FIELD.data(), NAME_FIELD_SIZE) == 0 &&
                          RecoverPassword(config.key, request.frame, LOGIN_PASSWORD, &password) &&
                          password.units >= KORVANE_MIN_PASSWORD_UNITS;
    const LoginTicket ticket = request.guard.Admit(request.peer, hashable, request.now, config);
    if (ticket.verdict != LoginTicket::Verdict::Check) {
        *left = ticket.left;
        return MANAGER_STATUS_LOGIN_DELAYED;
    }
    LoginResult result = LoginResult::NotChecked;
    if (hashable) {
        bool matches = false;
        const int status = VerifyAdministrator(request, password, &matches);
        result = status != MANAGER_STATUS_OK ? LoginResult::StoreFailed
                 : matches                   ? LoginResult::Matched
                                             : LoginResult::Wrong;
    }
    if (request.guard.Settle(request.peer, ticket, result, request.now, config)) {
        *trustedAt = ticket.wallSeconds;
    }
    switch (result) {
    case LoginResult::Matched:
        return MANAGER_STATUS_OK;
    case LoginResult::StoreFailed:
        return MANAGER_STATUS_STORE_FAILURE;
    case LoginResult::Wrong:
    case LoginResult::NotChecked:
        break;
    }
    return MANAGER_STATUS_LOGIN_REFUSED;
}

Outcome LoginReply(const ManagerConfig &config, const uint8_t *frame, int status, const Address &client) {
    Bytes reply = NewReply(MSG_LOGIN_REPLY, LOGIN_REPLY_SIZE, FrameForm::Short, config, client.data());
    std::memcpy(reply.data() + LOGIN_NAME, frame + LOGIN_NAME, NAME_FIELD_SIZE);
    reply[LOGIN_REPLY_STATUS] = static_cast<uint8_t>(status);
    return Finish(MSG_LOGIN, std::move(reply), status);
}

template <>
Outcome Handle<MSG_LOGIN>(const Request &request) {
    Clock::duration left{};
    int64_t trustedAt = 0;
    int status = CheckAdministrator(request, &left, &trustedAt);
    Address client{};
    if (status == MANAGER_STATUS_OK && !request.sessions.Open(request.peer, request.now, request.config, &client)) {
        status = MANAGER_STATUS_SESSION_LIMIT;
    }
    Outcome outcome = LoginReply(request.config, request.frame, status, client);
    if (status == MANAGER_STATUS_LOGIN_DELAYED) {
        outcome.delayLeftSeconds = SecondsLeft(left);
    }
    outcome.recordTrust = trustedAt != 0;
    outcome.trustedPeer = request.peer;
    outcome.trustedAt = trustedAt;
    return outcome;
}

template <>
Outcome Handle<MSG_LOGOUT>(const Request &request) {
    int status = MANAGER_STATUS_OK;
    if (!request.FromSession()) {
        status = MANAGER_STATUS_NOT_LOGGED_IN;
    } else if (std::memcmp(request.frame + LOGOUT_NAME, ADMIN_NAME_FIELD.data(), NAME_FIELD_SIZE) != 0 ||
               std::memcmp(request.frame + LOGOUT_NAME_AGAIN, ADMIN_NAME_FIELD.data(), NAME_FIELD_SIZE) != 0) {
        status = MANAGER_STATUS_BAD_REQUEST;
    } else {
        request.sessions.Close(AddressAt(request.sender()));
    }
    Bytes reply = NewReply(MSG_ADMIN_ACK, ACK_SIZE, FrameForm::Short, request.config, request.sender());
    reply[ACK_OPERATION] = ADMIN_ACK_OP_LOGOUT;
    reply[ACK_STATUS] = static_cast<uint8_t>(status);
    return Finish(MSG_LOGOUT, std::move(reply), status);
}

// The hash of the password in a request's block, or the refusal status.
int HashRequestPassword(const Request &request, size_t fieldOffset, std::string *hash) {
    PasswordText password;
    if (!RecoverPassword(request.config.key, request.frame, fieldOffset, &password)) {
        return MANAGER_STATUS_BAD_PASSWORD;
    }
    const auto run = [&] { *hash = HashPassword(password.bytes, password.length(), request.config.hashIterations); };
    if (request.config.runHash) {
        request.config.runHash(run);
    } else {
        run();
    }
    if (hash->empty()) {
        LogLine("store: no password hash could be made (the random salt or PBKDF2 failed)");
        return MANAGER_STATUS_STORE_FAILURE;
    }
    return MANAGER_STATUS_OK;
}

template <>
Outcome Handle<MSG_ADD_USER>(const Request &request) {
    NameKey name;
    std::string hash;
    if (!request.FromSession()) {
        return Ack(request, ACK_OP_ADD_USER, MANAGER_STATUS_NOT_LOGGED_IN);
    }
    if (!NameKeyFromField(request.frame + ADD_USER_NAME, &name)) {
        return Ack(request, ACK_OP_ADD_USER, MANAGER_STATUS_BAD_NAME);
    }
    const int status = HashRequestPassword(request, ADD_USER_PASSWORD, &hash);
    if (status != MANAGER_STATUS_OK) {
        return Ack(request, ACK_OP_ADD_USER, status);
    }
    const StoreResult result = request.store.AddUser(name, hash, USER_LIST_LIMIT);
    return Ack(request, ACK_OP_ADD_USER, StatusOf(result, MANAGER_STATUS_NO_SUCH_USER, MANAGER_STATUS_USER_EXISTS));
}

template <>
Outcome Handle<MSG_UPDATE_USER>(const Request &request) {
    if (!request.FromSession()) {
        return Ack(request, ACK_OP_UPDATE_USER, MANAGER_STATUS_NOT_LOGGED_IN);
    }
    NameKey name;
    if (!NameKeyFromField(request.frame + UPDATE_USER_NAME, &name)) {
        return Ack(request, ACK_OP_UPDATE_USER, MANAGER_STATUS_BAD_NAME);
    }
    const uint8_t *frame = request.frame;
    const bool renames = !IsZero(frame + UPDATE_USER_NEW_NAME, NAME_FIELD_SIZE);
    const bool repasswords =
        !IsZero(frame + UPDATE_USER_PASSWORD, PASSWORD_BODY_BYTES) || frame[0] != 0 || frame[1] != 0;
    if (renames == repasswords) {
        // Both or neither: the request names no single change.
        return Ack(request, ACK_OP_UPDATE_USER, MANAGER_STATUS_BAD_REQUEST);
    }
    StoreResult result;
    if (renames) {
        NameKey newName;
        if (!NameKeyFromField(frame + UPDATE_USER_NEW_NAME, &newName)) {
            return Ack(request, ACK_OP_UPDATE_USER, MANAGER_STATUS_BAD_NAME);
        }
        result = request.store.RenameUser(name, newName);
    } else {
        std::string hash;
        const int status = HashRequestPassword(request, UPDATE_USER_PASSWORD, &hash);
        if (status != MANAGER_STATUS_OK) {
            return Ack(request, ACK_OP_UPDATE_USER, status);
        }
        result = request.store.SetUserPassword(name, hash);
    }
    return Ack(request, ACK_OP_UPDATE_USER, StatusOf(result, MANAGER_STATUS_NO_SUCH_USER, MANAGER_STATUS_USER_EXISTS));
}

template <>
Outcome Handle<MSG_DELETE_USER>(const Request &request) {
    if (!request.FromSession()) {
        return Ack(request, ACK_OP_DELETE_USER, MANAGER_STATUS_NOT_LOGGED_IN);
    }
    NameKey name;
    if (!NameKeyFromField(request.frame + DELETE_USER_NAME, &name)) {
        return Ack(request, ACK_OP_DELETE_USER, MANAGER_STATUS_BAD_NAME);
    }
    const StoreResult result = request.store.DeleteUser(name);
    return Ack(request, ACK_OP_DELETE_USER, StatusOf(result, MANAGER_STATUS_NO_SUCH_USER, MANAGER_STATUS_USER_EXISTS));
}

// MSG_RIGHTS_TABLE request: replace the user's table.
template <>
Outcome Handle<MSG_RIGHTS_TABLE>(const Request &request) {
    int status = MANAGER_STATUS_OK;
    NameKey name;
    const size_t count = (request.length - RIGHTS_TABLE_ENTRIES) / RIGHTS_ENTRY_SIZE;
    std::vector<RightsRow> rows;
    if (request.length > REQUEST_BUFFER_SIZE) {
        status = MANAGER_STATUS_FRAME_TOO_LONG;
    } else if (!request.FromSession()) {
        status = MANAGER_STATUS_NOT_LOGGED_IN;
    } else if (!NameKeyFromField(request.frame + RIGHTS_TABLE_NAME, &name)) {
        status = MANAGER_STATUS_BAD_NAME;
    } else if (count > RIGHTS_LIMIT) {
        status = MANAGER_STATUS_RIGHTS_TOO_LONG;
    } else {
        for (size_t i = 0; i < count && status == MANAGER_STATUS_OK; ++i) {
            const uint8_t *entry = request.frame + RIGHTS_TABLE_ENTRIES + RIGHTS_ENTRY_SIZE * i;
            RightsRow row{};
            std::memcpy(row.target.data(), entry, RIGHTS_ENTRY_TARGET_SIZE);
            row.level = entry[RIGHTS_ENTRY_LEVEL];
            if (IsZero(entry, RIGHTS_ENTRY_TARGET_SIZE) || row.level > RIGHTS_LEVEL_MAX) {
                status = MANAGER_STATUS_BAD_RIGHTS;
            }
            rows.push_back(row);
        }
        if (status == MANAGER_STATUS_OK) {
            status = StatusOf(request.store.ReplaceRights(name, rows), MANAGER_STATUS_NO_SUCH_USER,
                              MANAGER_STATUS_USER_EXISTS);
        }
    }
    Bytes reply =
        NewReply(MSG_RIGHTS_CONTROL, RIGHTS_CONTROL_REPLY_SIZE, FrameForm::Short, request.config, request.sender());
    reply[RIGHTS_CONTROL_STATUS] = static_cast<uint8_t>(status);
    std::memcpy(reply.data() + RIGHTS_CONTROL_NAME, request.frame + RIGHTS_TABLE_NAME, NAME_FIELD_SIZE);
    return Finish(MSG_RIGHTS_TABLE, std::move(reply), status);
}

Outcome RightsTableRefusal(const Request &request, int status) {
    Bytes reply =
        NewReply(MSG_RIGHTS_TABLE, RIGHTS_TABLE_EMPTY_SIZE, FrameForm::Long, request.config, request.sender());
    std::memcpy(reply.data() + RIGHTS_TABLE_NAME, request.frame + RIGHTS_CONTROL_NAME, NAME_FIELD_SIZE);
    reply[RIGHTS_TABLE_STATUS] = static_cast<uint8_t>(status);
    return Finish(MSG_RIGHTS_CONTROL, std::move(reply), status);
}

// MSG_RIGHTS_CONTROL request: send (mode 1) or clear (mode 0) the user's table.
template <>
Outcome Handle<MSG_RIGHTS_CONTROL>(const Request &request) {
    const uint8_t mode = request.frame[RIGHTS_CONTROL_MODE];
    const bool gets = mode == RIGHTS_MODE_GET;
    if (!request.FromSession()) {
        return gets ? RightsTableRefusal(request, MANAGER_STATUS_NOT_LOGGED_IN)
                    : Ack(request, mode, MANAGER_STATUS_NOT_LOGGED_IN);
    }
    if (!gets && mode != RIGHTS_MODE_CLEAR) {
        return Ack(request, mode, MANAGER_STATUS_BAD_REQUEST);
    }
    NameKey name;
    if (!NameKeyFromField(request.frame + RIGHTS_CONTROL_NAME, &name)) {
        return gets ? RightsTableRefusal(request, MANAGER_STATUS_BAD_NAME)
                    : Ack(request, ACK_OP_CLEAR_RIGHTS, MANAGER_STATUS_BAD_NAME);
    }
    if (!gets) {
        const StoreResult result = request.store.ClearRights(name);
        return Ack(request, ACK_OP_CLEAR_RIGHTS,
                   StatusOf(result, MANAGER_STATUS_NO_SUCH_USER, MANAGER_STATUS_USER_EXISTS));
    }
    std::vector<RightsRow> rows;
    const StoreResult result = request.store.GetRights(name, &rows);
    if (result != StoreResult::Ok || rows.empty()) {
        return RightsTableRefusal(request, StatusOf(result, MANAGER_STATUS_NO_SUCH_USER, MANAGER_STATUS_USER_EXISTS));
    }
    Bytes reply = NewReply(MSG_RIGHTS_TABLE, RIGHTS_TABLE_ENTRIES + RIGHTS_ENTRY_SIZE * rows.size(), FrameForm::Long,
                           request.config, request.sender());
    std::memcpy(reply.data() + RIGHTS_TABLE_NAME, request.frame + RIGHTS_CONTROL_NAME, NAME_FIELD_SIZE);
    for (size_t i = 0; i < rows.size(); ++i) {
        uint8_t *entry = reply.data() + RIGHTS_TABLE_ENTRIES + RIGHTS_ENTRY_SIZE * i;
        std::memcpy(entry, rows[i].target.data(), RIGHTS_ENTRY_TARGET_SIZE);
        entry[RIGHTS_ENTRY_LEVEL] = rows[i].level;
    }
    return Finish(MSG_RIGHTS_CONTROL, std::move(reply), MANAGER_STATUS_OK);
}

Outcome ListRefusal(const Request &request, uint8_t command, int status) {
    Bytes reply = NewReply(command, LIST_EMPTY_SIZE, FrameForm::Long, request.config, request.sender());
    reply[LIST_STATUS] = static_cast<uint8_t>(status);
    return Finish(MSG_LIST_QUERY, std::move(reply), status);
}

template <>
Outcome Handle<MSG_LIST_QUERY>(const Request &request) {
    const uint8_t selector = request.frame[LIST_QUERY_SELECTOR];
    const bool servers = selector == LIST_SELECT_SERVERS;
    const uint8_t command = servers ? MSG_SERVER_LIST : MSG_USER_LIST;
    if (!request.FromSession()) {
        return ListRefusal(request, command, MANAGER_STATUS_NOT_LOGGED_IN);
    }
    if (!servers && selector != LIST_SELECT_USERS) {
        return ListRefusal(request, command, MANAGER_STATUS_BAD_REQUEST);
    }
    if (!servers) {
        std::vector<NameKey> names;
        if (request.store.ListUsers(&names) != StoreResult::Ok) {
            return ListRefusal(request, command, MANAGER_STATUS_STORE_FAILURE);
        }
        if (names.empty()) {
            return ListRefusal(request, command, MANAGER_STATUS_OK);
        }
        Bytes reply = NewReply(command, LIST_ENTRIES + USER_ENTRY_SIZE * names.size(), FrameForm::Long, request.config,
                               request.sender());
        for (size_t i = 0; i < names.size(); ++i) {
            NameFieldFromKey(names[i], reply.data() + LIST_ENTRIES + USER_ENTRY_SIZE * i);
        }
        return Finish(MSG_LIST_QUERY, std::move(reply), MANAGER_STATUS_OK);
    }
    std::vector<ServerRow> rows;
    if (request.store.ListServers(&rows) != StoreResult::Ok) {
        return ListRefusal(request, command, MANAGER_STATUS_STORE_FAILURE);
    }
    if (rows.empty()) {
        return ListRefusal(request, command, MANAGER_STATUS_OK);
    }
    // The store holds no more servers than a long frame carries (1024 of 38 bytes).
    Bytes reply = NewReply(command, LIST_ENTRIES + SERVER_ENTRY_SIZE * rows.size(), FrameForm::Long, request.config,
                           request.sender());
    for (size_t i = 0; i < rows.size(); ++i) {
        uint8_t *entry = reply.data() + LIST_ENTRIES + SERVER_ENTRY_SIZE * i;
        NameFieldFromKey(rows[i].name, entry);
        std::memcpy(entry + SERVER_ENTRY_VALUE1, rows[i].value1.data(), 4);
        std::memcpy(entry + SERVER_ENTRY_VALUE2, rows[i].value2.data(), 4);
    }
    return Finish(MSG_LIST_QUERY, std::move(reply), MANAGER_STATUS_OK);
}

}  // namespace requests
