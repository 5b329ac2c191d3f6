// The control channel's one format: fields in length-prefixed messages.
#include "control/control_message.h"

#include <sys/socket.h>

#include <cerrno>

namespace {

constexpr size_t LENGTH_SIZE = 4;
constexpr uint8_t REFUSED_STATUS = 0xFF;

void PutLength(std::string *out, size_t length) {
    for (size_t i = 0; i < LENGTH_SIZE; ++i) {
        out->push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
    }
}

size_t GetLength(std::string_view bytes) {
    size_t length = 0;
    for (size_t i = 0; i < LENGTH_SIZE; ++i) {
        length |= static_cast<size_t>(static_cast<uint8_t>(bytes[i])) << (8 * i);
    }
    return length;
}

template <typename Bytes>
void PutField(std::string *out, const Bytes &bytes) {
    PutLength(out, bytes.size());
    out->append(reinterpret_cast<const char *>(bytes.data()), bytes.size());
}

void PutByte(std::string *out, uint8_t byte) {
    PutField(out, std::string(1, static_cast<char>(byte)));
}

// Reads the fields of a message body in turn.
class Fields {
public:
    explicit Fields(std::string_view bytes) : rest_(bytes) {}

    bool Next(std::string_view *field) {
        if (rest_.size() < LENGTH_SIZE) return false;
        const size_t length = GetLength(rest_);
        rest_.remove_prefix(LENGTH_SIZE);
        if (length > rest_.size()) return false;
        *field = rest_.substr(0, length);
        rest_.remove_prefix(length);
        return true;
    }
    bool Byte(uint8_t *byte) {
        std::string_view field;
        if (!Next(&field) || field.size() != 1) return false;
        *byte = static_cast<uint8_t>(field[0]);
        return true;
    }
    bool Text(std::string *text) {
        std::string_view field;
        if (!Next(&field)) return false;
        text->assign(field);
        return true;
    }
    bool Key(NameKey *key) {
        std::string_view field;
        if (!Next(&field)) return false;
        key->assign(field.begin(), field.end());
        return true;
    }
    bool Value(std::array<uint8_t, 4> *value) {
        std::string_view field;
        if (!Next(&field) || field.size() != value->size()) return false;
        for (size_t i = 0; i < value->size(); ++i) {
            (*value)[i] = static_cast<uint8_t>(field[i]);
        }
        return true;
    }
    bool done() const { return rest_.empty(); }

private:
    std::string_view rest_;
};

}  // namespace

std::string EncodeRequest(const ControlRequest &request) {
    std::string out;
    PutByte(&out, static_cast<uint8_t>(request.verb));
    PutField(&out, request.name);
    PutField(&out, request.value1);
    PutField(&out, request.value2);
    PutField(&out, request.hash);
    return out;
}

bool DecodeRequest(std::string_view bytes, ControlRequest *request) {
    Fields fields(bytes);
    uint8_t verb = 0;
    if (!fields.Byte(&verb) || verb < static_cast<uint8_t>(ControlVerb::Check) ||
        verb > static_cast<uint8_t>(ControlVerb::AdminPassword)) {
        return false;
    }
    request->verb = static_cast<ControlVerb>(verb);
    return fields.Key(&request->name) && fields.Value(&request->value1) && fields.Value(&request->value2) &&
           fields.Text(&request->hash) && fields.done();
}

std::string EncodeReply(const ControlReply &reply) {
    std::string out;
    PutByte(&out, reply.refused ? REFUSED_STATUS : static_cast<uint8_t>(reply.result));
    PutField(&out, reply.text);
    PutField(&out, reply.image);
    for (const ServerRow &row : reply.rows) {
        PutField(&out, row.name);
        PutField(&out, row.value1);
        PutField(&out, row.value2);
    }
    return out;
}

bool DecodeReply(std::string_view bytes, ControlReply *reply) {
    Fields fields(bytes);
    uint8_t status = 0;
    if (!fields.Byte(&status) || (status != REFUSED_STATUS && status > static_cast<uint8_t>(StoreResult::Failure))) {
        return false;
    }
    reply->refused = status == REFUSED_STATUS;
    reply->result = reply->refused ? StoreResult::Failure : static_cast<StoreResult>(status);
    if (!fields.Text(&reply->text) || !fields.Text(&reply->image)) {
        return false;
    }
    reply->rows.clear();
    while (!fields.done()) {
        ServerRow row{};
        if (!fields.Key(&row.name) || !fields.Value(&row.value1) || !fields.Value(&row.value2)) {
            return false;
        }
        reply->rows.push_back(std::move(row));
    }
    return true;
}

bool SendMessage(int socket, const std::string &body) {
    std::string message;
    PutLength(&message, body.size());
    message += body;
    size_t sent = 0;
    while (sent < message.size()) {
        const ssize_t n = ::send(socket, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

namespace {

bool ReceiveExactly(int socket, char *into, size_t length) {
    size_t got = 0;
    while (got < length) {
        const ssize_t n = ::recv(socket, into + got, length - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool ReceiveMessage(int socket, size_t limit, std::string *body) {
    char header[LENGTH_SIZE];
    if (!ReceiveExactly(socket, header, sizeof header)) {
        return false;
    }
    const size_t length = GetLength(std::string_view(header, sizeof header));
    if (length > limit) {
        return false;
    }
    body->assign(length, '\0');
    return ReceiveExactly(socket, body->data(), length);
}
