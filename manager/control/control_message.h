// The control channel's requests and replies: what korvane-manager's store
// commands (check, backup, servers, admin-password) ask of the store, and
// what they get back. A running serve answers them on its control socket
// (control_socket.h); with no serve, the command answers them itself
// (store_requests.h), so both give the same output.
//
// On the socket, a message is its length (4 bytes, least significant
// first) and that many bytes of fields; a field is its length (4 bytes, the
// same way) and its bytes. A request's fields: verb (1 byte), name, value1
// (4 bytes), value2 (4 bytes), hash. A reply's: status (1 byte), text,
// image, then three fields for each server row: name, value1, value2.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"

enum class ControlVerb : uint8_t {
    Check = 1,      // the integrity check
    Backup,         // the store's image, for a copy
    ServersAdd,     // name, value1, value2
    ServersRemove,  // name
    ServersList,
    AdminPassword,  // hash: the new password's
};

struct ControlRequest {
    ControlVerb verb = ControlVerb::Check;
    NameKey name;
    std::array<uint8_t, 4> value1{};
    std::array<uint8_t, 4> value2{};
    std::string hash;
};

struct ControlReply {
    bool refused = false;  // not carried out; text says why
    StoreResult result = StoreResult::Failure;
    std::string text;             // check: SQLite's report; backup and refusals: the reason
    std::string image;            // backup: the store file's bytes
    std::vector<ServerRow> rows;  // servers list
};

// The longest request and reply a side takes.
inline constexpr size_t CONTROL_REQUEST_LIMIT = 64 * 1024;
inline constexpr size_t CONTROL_REPLY_LIMIT = size_t{256} << 20;

std::string EncodeRequest(const ControlRequest &request);
// False when bytes are no whole request of a known verb.
bool DecodeRequest(std::string_view bytes, ControlRequest *request);
std::string EncodeReply(const ControlReply &reply);
bool DecodeReply(std::string_view bytes, ControlReply *reply);

// One message on a blocking socket (its time-outs bound the waits). False
// when the socket fails, the peer goes, or a message is longer than limit.
bool SendMessage(int socket, const std::string &body);
bool ReceiveMessage(int socket, size_t limit, std::string *body);
