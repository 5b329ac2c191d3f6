// The `proxy` command: options, the record file, the stop signals and the
// summary at the end.
#include "proxy/proxy_command.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/exit_codes.h"
#include "common/files.h"
#include "common/notify.h"
#include "common/refusal.h"
#include "conventions/messages.h"
#include "common/text.h"
#include "proxy/proxy.h"
#include "wire/frame.h"

namespace {

// The options from the command line; false, with the reason on stderr.
bool ApplyProxyArguments(const ProxyArguments &proxy, ProxyOptions *options) {
    if (!ParseIpv4(proxy.listen, options->listen) || !ParseIpv4(proxy.upstream, options->upstream)) {
        Refuse({"--listen and --upstream take IPv4 addresses A.B.C.D, not " + conventions::echoed(proxy.listen) +
                    " and " + conventions::echoed(proxy.upstream),
                HelpOf("proxy")});
        return false;
    }
    if (proxy.mirrorSource && (!IsLoopback(options->listen) || !IsLoopback(options->upstream))) {
        Refuse({"--mirror-source works on loopback addresses only",
                "give --listen and --upstream in 127.0.0.0/8, or leave --mirror-source out"});
        return false;
    }
    options->mirrorSource = proxy.mirrorSource;
    if (proxy.maxConnections != 0) {
        options->maxConnections = proxy.maxConnections;
    }
    options->stopOnSignals = true;
    if (proxy.log != "-") {
        options->recordsPath = proxy.log;
    }
    return true;
}

// The records file, or stdout; null, with the reason on stderr.
std::FILE *OpenRecords(const std::string &path) {
    if (path.empty() || path == "-") {
        return stdout;
    }
    std::string error;
    Descriptor file = OpenLogFile(path, PROXY_RECORDS_MODE, &error);
    std::FILE *stream = file.valid() ? ::fdopen(file.get(), "a") : nullptr;
    if (stream == nullptr) {
        std::fprintf(
            stderr, "korvane-manager: proxy: %s\n",
            file.valid() ? ("cannot open the log " + path + ": " + std::strerror(errno)).c_str() : error.c_str());
        return nullptr;
    }
    file.Release();  // the stream's now
    return stream;
}

// Each connection holds two descriptors: take as many as the system allows.
void AllowDescriptors() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

CLI::App *AddProxyCommand(CLI::App &app, ProxyArguments &proxy) {
    CLI::App *command = app.add_subcommand(
        "proxy", "Forward the library's connections to a manager and log every frame decoded, until SIGINT or SIGTERM");
    command->add_option("--listen", proxy.listen, "IPv4 address to accept the library's connections on (port 9734)")
        ->required();
    command->add_option("--upstream", proxy.upstream, "IPv4 address of the manager to forward to (port 9734)")
        ->required();
    command->add_option("--log", proxy.log,
                        "File the JSON Lines records are appended to (made with mode 0600), reopened on SIGHUP "
                        "(default: standard output)");
    command->add_flag("--summary", proxy.summary,
                      "At the end, print a table of operations with counts, failures and p50/p99 times");
    command->add_flag("--mirror-source", proxy.mirrorSource,
                      "Connect upstream from each client's own address (loopback only, for tests)");
    command
        ->add_option("--max-connections", proxy.maxConnections,
                     "Connections held at once; at the limit the oldest of the busiest client address is closed")
        ->check(conventions::within(1, 65536));
    return command;
}

int RunProxyCommand(const ProxyArguments &proxy) {
    TakeNotifySocket();
    ProxyOptions options;
    if (!ApplyProxyArguments(proxy, &options)) {
        return EXIT_USAGE;
    }
    std::FILE *records = OpenRecords(proxy.log);
    if (records == nullptr) {
        return EXIT_FAILED;
    }
    AllowDescriptors();
    ::signal(SIGPIPE, SIG_IGN);
    Proxy server;
    const int error = server.Listen(options);
    if (error != 0) {
        std::fprintf(stderr, "korvane-manager: proxy: cannot listen on %s:%u: %s\n", proxy.listen.c_str(),
                     MANAGER_PORT, std::strerror(error));
        return EXIT_FAILED;
    }
    std::fprintf(stderr, "korvane-manager: proxy listening on %s:%u, upstream %s:%u%s\n", proxy.listen.c_str(),
                 MANAGER_PORT, proxy.upstream.c_str(), MANAGER_PORT, options.mirrorSource ? ", mirroring sources" : "");
    const int code = server.Run(records);
    if (records != stdout) {
        std::fclose(records);
    }
    if (proxy.summary) {
        std::fputs(server.summary().Table().c_str(), stderr);
    }
    std::fprintf(stderr, "korvane-manager: proxy stopped\n");
    return code == 0 ? 0 : EXIT_FAILED;
}
