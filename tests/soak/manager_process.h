// korvane-manager run as a child process for the long runs: a store of its
// own in a scratch folder, one server in its server list, and its own
// loopback address, so that only the library lives in the test's process.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "support/process.h"
#include "support/test_net.h"

class ManagerProcess {
public:
    // Creates the store (administrator password adminPassword, ASCII) and
    // starts serving; started() tells whether the manager answers.
    ManagerProcess(const std::string &binary, const std::string &adminPassword);
    ~ManagerProcess();
    ManagerProcess(const ManagerProcess &) = delete;
    ManagerProcess &operator=(const ManagerProcess &) = delete;

    bool started() const { return server_.started(); }
    const std::string &error() const { return error_; }
    // The address as LoginAdministrator takes it: 4 bytes, network order.
    const uint8_t *address() const { return address_.data(); }

private:
    bool Run(const std::string &binary, std::initializer_list<std::string> arguments);
    bool Serve(const std::string &binary);
    bool WaitUntilListening();
    void Stop();
    // Adds the start of the manager's output to the error text.
    void AppendLog();

    std::string folder_;
    std::string error_;
    test_net::Lease lease_;
    std::array<uint8_t, 4> address_{};
    test_process::Process server_;
};
