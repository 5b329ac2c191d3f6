// The control socket of a served store: a UNIX socket beside the store
// (PATH.control, mode 0600) on which the running serve carries out the
// store commands of korvane-manager (check, backup, servers, admin-password)
// for a process of its own user or root. It is the way to the store while
// serve runs: the store is the serve's alone (store.h), so no other process
// may open it.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "common/descriptor.h"
#include "control/control_message.h"
#include "store/store.h"

// The control socket's path of the store at db.
std::string ControlSocketPath(const std::string &db);

// The serving side: the socket, and one thread answering its connections,
// one at a time, each within a time-out.
class ControlChannel {
public:
    ControlChannel();
    ~ControlChannel();
    ControlChannel(const ControlChannel &) = delete;
    ControlChannel &operator=(const ControlChannel &) = delete;

    // Makes the socket of the store at db, replacing a socket left there by
    // a serve that ended without removing it (the caller holds the store's
    // lock, so no running serve owns it). False, with the reason, when it
    // cannot be made or something else than a socket has its path.
    bool Open(const std::string &db, std::string *error);
    // Answers requests on store until Close.
    void Start(Store &store);
    // Stops answering, waits for the request in work and removes the socket.
    void Close();

private:
    void Serve(Store &store);
    void AnswerConnection(Store &store, int connection);

    std::string path_;
    Descriptor listener_;
    Descriptor stop_;  // eventfd
    std::thread thread_;
};

enum class AskOutcome {
    Answered,   // *reply holds the serve's answer
    NotServed,  // no serve listens on the store's socket: the caller may open the store itself
    Failed,     // a serve took the request but gave no answer; *error says what failed
};

// Carries request to the serve of the store at db.
AskOutcome AskServe(const std::string &db, const ControlRequest &request, ControlReply *reply, std::string *error);
