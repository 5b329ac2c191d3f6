// The making of reply frames, shared by the request handlers.
#include "protocol/request.h"

#include "common/status.h"

namespace requests {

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

}  // namespace requests
