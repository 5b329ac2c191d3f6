// The `proxy` command of korvane-manager: its options on the command line,
// and the run of the decoding proxy (proxy.h) with them.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

struct ProxyArguments {
    std::string listen;
    std::string upstream;
    std::string log;
    bool summary = false;
    bool mirrorSource = false;
    unsigned maxConnections = 0;  // 0: ProxyOptions' default
};

CLI::App *AddProxyCommand(CLI::App &app, ProxyArguments &proxy);
// Runs until SIGINT or SIGTERM. Exit codes as the program's: 0, 1 the proxy
// could not run, 2 a wrong command line.
int RunProxyCommand(const ProxyArguments &proxy);
