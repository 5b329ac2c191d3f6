// Request parsing and dispatch of the manager.
#include "protocol/protocol.h"

#include <arpa/inet.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/log.h"
#include "protocol/passwords.h"
#include "common/status.h"
#include "common/text.h"
#include "wire/frame.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The probe reply, MSG_MANAGER_INFO: 66 bytes, short form.
constexpr size_t PROBE_REPLY_SIZE = PROBE_REPLY_MIN_SIZE;
constexpr size_t PROBE_REPLY_STATUS = 20;
constexpr size_t PROBE_REPLY_PRODUCT = 22;  // bytes 22-61: product name, ASCII, zero-padded
constexpr size_t PROBE_REPLY_PRODUCT_SIZE = PROBE_REPLY_VERSION - PROBE_REPLY_PRODUCT;
constexpr char PRODUCT_NAME[] = "korvane-manager";
static_assert(sizeof PRODUCT_NAME <= PROBE_REPLY_PRODUCT_SIZE);

constexpr size_t LOGIN_REPLY_SIZE = LOGIN_REPLY_MIN_SIZE;              // 51
constexpr size_t ACK_SIZE = ACK_MIN_SIZE;                              // 22
constexpr size_t RIGHTS_CONTROL_REPLY_SIZE = RIGHTS_CONTROL_MIN_SIZE;  // 51
constexpr size_t RIGHTS_TABLE_EMPTY_SIZE = RIGHTS_TABLE_STATUS + 1;    // 51
constexpr size_t LIST_EMPTY_SIZE = LIST_STATUS + 1;                    // 21
constexpr size_t USER_LIST_LIMIT = static_cast<size_t>(USER_LIST_MAX);
constexpr size_t RIGHTS_LIMIT = static_cast<size_t>(RIGHTS_FETCH_MAX);

// A reply frame of total bytes in the given form with its header filled:
// command, the manager's address as sender and receiver as receiver (null:
// zeros); the body is zeros.
Bytes NewReply(uint8_t command, size_t total, FrameForm form, const ManagerConfig &config, const uint8_t *receiver) {
    Bytes reply(total, 0);
    WriteFrameHeader(reply.data(), form, total, command, config.address.data(), receiver);
    return reply;
}

Address AddressAt(const uint8_t *bytes) {
    Address address;
    std::memcpy(address.data(), bytes, ADDRESS_SIZE);
    return address;
}

bool IsZero(const uint8_t *bytes, size_t length) {
    return std::all_of(bytes, bytes + length, [](uint8_t b) { return b == 0; });
}

int StatusOf(StoreResult result, int onMissing, int onExists) {
    switch (result) {
    case StoreResult::Ok:
        return MANAGER_STATUS_OK;
    case StoreResult::NoSuchEntry:
        return onMissing;
    case StoreResult::Exists:
        return onExists;
    case StoreResult::Full:
        return MANAGER_STATUS_USER_LIMIT;
    case StoreResult::Failure:
        break;
    }
    return MANAGER_STATUS_STORE_FAILURE;
}

// One request in work: the frame, and what the handlers share.
struct Request {
    Store &store;
    Sessions &sessions;
    LoginGuard &guard;
    const ManagerConfig &config;
    const uint8_t *frame;
    size_t length;
    Clock::time_point now;
    PeerAddress peer;

    const uint8_t *sender() const { return frame + FRAME_SENDER; }
    const uint8_t *receiver() const { return frame + FRAME_RECEIVER; }

    // The probe and the login come before any session: the sender is zero.
    // The receiver may be the default manager address, this manager's own,
    // or that of another manager which the client was logged in to before;
    // the password decides the login, not the address.
    bool AddressedBeforeLogin() const { return IsZero(sender(), ADDRESS_SIZE); }

    // Every later request comes from a live session, addressed to this manager.
    bool FromSession() const {
        return std::memcmp(receiver(), config.address.data(), ADDRESS_SIZE) == 0 &&
               sessions.Touch(AddressAt(sender()), peer, now, config);
    }
};

// The handler of each request of KORVANE_MESSAGES, by its command.
// HandleRequest's dispatch is made from the list, so that a request without
// a handler fails to build.
template <uint8_t Command>
Outcome Handle(const Request &request);

Outcome Finish(uint8_t command, Bytes reply, int status) {
    Outcome outcome;
    outcome.command = command;
    outcome.reply = std::move(reply);
    outcome.status = status;
    return outcome;
}

Outcome Ack(const Request &request, uint8_t operation, int status) {
    Bytes reply = NewReply(MSG_ACK, ACK_SIZE, FrameForm::Short, request.config, request.sender());
    reply[ACK_OPERATION] = operation;
    reply[ACK_STATUS] = static_cast<uint8_t>(status);
    return Finish(request.frame[FRAME_COMMAND], std::move(reply), status);
}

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
// how long), and the outcome settled with the guard.
int CheckAdministrator(const Request &request, Clock::duration *left) {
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
    request.guard.Settle(request.store, request.peer, ticket, result, request.now, config);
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
    int status = CheckAdministrator(request, &left);
    Address client{};
    if (status == MANAGER_STATUS_OK && !request.sessions.Open(request.peer, request.now, request.config, &client)) {
        status = MANAGER_STATUS_SESSION_LIMIT;
    }
    Outcome outcome = LoginReply(request.config, request.frame, status, client);
    if (status == MANAGER_STATUS_LOGIN_DELAYED) {
        outcome.delayLeftSeconds = SecondsLeft(left);
    }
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

// Whether the frame is one of KORVANE_MESSAGES in the length and form the
// manager takes it: a fixed length, or a rights table of 50 bytes and 10
// per entry.
bool HasShape(const uint8_t *frame, size_t length) {
    const RequestCommand *request = FindRequest(frame[FRAME_COMMAND]);
    if (request == nullptr || IsLongForm(frame) != (request->form == FrameForm::Long)) {
        return false;
    }
    if (request->length == 0) {
        return length >= RIGHTS_TABLE_ENTRIES && (length - RIGHTS_TABLE_ENTRIES) % RIGHTS_ENTRY_SIZE == 0;
    }
    return length == request->length;
}

}  // namespace

bool Sessions::Open(PeerAddress peer, Clock::time_point now, const ManagerConfig &config, Address *address) {
    std::lock_guard lock(mutex_);
    DropExpired(now, config);
    // Room first: the peer's own oldest session when it is at its limit,
    // else, in a full table, that of the peer holding the most sessions. A
    // new peer address is never refused for want of room.
    std::map<PeerAddress, size_t> counts;  // per group
    for (const auto &[key, session] : live_) {
        ++counts[PeerGroup(session.peer, config.peerPrefix)];
    }
    const PeerAddress group = PeerGroup(peer, config.peerPrefix);
    if (config.sessionsPerPeer > 0 && counts[group] >= config.sessionsPerPeer) {
        EndLeastRecentlyUsed(group, config.peerPrefix);
    } else if (!live_.empty() && live_.size() >= config.maxSessions) {
        const auto most = std::max_element(counts.begin(), counts.end(),
                                           [](const auto &a, const auto &b) { return a.second < b.second; });
        EndLeastRecentlyUsed(most->first, config.peerPrefix);
    }
    // A fresh address: never zero, never the manager's own nor the default
    // manager address, never one in use.
    for (int attempt = 0; attempt < 8; ++attempt) {
        Address candidate{};
        if (RAND_bytes(candidate.data(), static_cast<int>(candidate.size())) != 1) {
            return false;
        }
        if (IsZero(candidate.data(), candidate.size()) || candidate == config.address ||
            std::memcmp(candidate.data(), DEFAULT_MANAGER_ADDRESS, ADDRESS_SIZE) == 0 || live_.count(candidate) != 0) {
            continue;
        }
        live_.emplace(candidate, Session{peer, now});
        *address = candidate;
        return true;
    }
    return false;
}

bool Sessions::Touch(const Address &address, PeerAddress peer, Clock::time_point now, const ManagerConfig &config) {
    std::lock_guard lock(mutex_);
    DropExpired(now, config);
    auto found = live_.find(address);
    if (found == live_.end() || found->second.peer != peer) {
        return false;
    }
    found->second.used = now;
    return true;
}

bool Sessions::Close(const Address &address) {
    std::lock_guard lock(mutex_);
    return live_.erase(address) == 1;
}

size_t Sessions::Count() {
    std::lock_guard lock(mutex_);
    return live_.size();
}

size_t Sessions::CountOf(PeerAddress peer) {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(
        std::count_if(live_.begin(), live_.end(), [&](const auto &entry) { return entry.second.peer == peer; }));
}

void Sessions::EndLeastRecentlyUsed(PeerAddress group, unsigned prefix) {
    auto oldest = live_.end();
    for (auto it = live_.begin(); it != live_.end(); ++it) {
        if (PeerGroup(it->second.peer, prefix) == group &&
            (oldest == live_.end() || it->second.used < oldest->second.used)) {
            oldest = it;
        }
    }
    if (oldest != live_.end()) {
        live_.erase(oldest);
    }
}

void Sessions::DropExpired(Clock::time_point now, const ManagerConfig &config) {
    if (config.sessionIdle.count() == 0) {
        return;
    }
    std::erase_if(live_, [&](const auto &entry) { return now - entry.second.used >= config.sessionIdle; });
}

HeaderCheck CheckRequestHeader(const uint8_t *header, size_t *total) {
    *total = FrameTotalLength(header);
    if (*total < FRAME_HEADER_SIZE) {
        return HeaderCheck::TooShort;
    }
    if (*total > REQUEST_BUFFER_SIZE && header[FRAME_COMMAND] != MSG_RIGHTS_TABLE) {
        return HeaderCheck::TooLong;
    }
    return HeaderCheck::Good;
}

Outcome HandleRequest(Store &store, Sessions &sessions, LoginGuard &guard, const ManagerConfig &config,
                      const uint8_t *frame, size_t length, Clock::time_point now, PeerAddress peer) {
    Outcome dropped;
    if (frame == nullptr || length < FRAME_HEADER_SIZE) {
        return dropped;
    }
    dropped.command = frame[FRAME_COMMAND];
    size_t total = 0;
    if (CheckRequestHeader(frame, &total) != HeaderCheck::Good || total != length || !HasShape(frame, length)) {
        return dropped;
    }
    const Request request{store, sessions, guard, config, frame, length, now, peer};
    switch (frame[FRAME_COMMAND]) {
#define KORVANE_DISPATCH(name, code, log, length, form, reply, otherReply, call) \
    case name:                                                                   \
        return Handle<name>(request);
        KORVANE_MESSAGES(KORVANE_DISPATCH)
#undef KORVANE_DISPATCH
    default:
        return dropped;
    }
}

Outcome RefuseLogin(const ManagerConfig &config, const uint8_t *frame, size_t length, int status) {
    size_t total = 0;
    if (frame == nullptr || length < FRAME_HEADER_SIZE || frame[FRAME_COMMAND] != MSG_LOGIN ||
        CheckRequestHeader(frame, &total) != HeaderCheck::Good || total != length || !HasShape(frame, length)) {
        return Outcome{};
    }
    return LoginReply(config, frame, status, Address{});
}

const char *CommandName(uint8_t command) {
    const RequestCommand *request = FindRequest(command);
    return request != nullptr ? request->logName : "unknown";
}
