// korvane console where the build has no HTTP server library (Windows, where
// Debian's cpp-httplib has nothing to link; a build without it): the command
// says so.
#include "console/console.h"
#include "failure.h"

#include <CLI/CLI.hpp>

namespace cli {

namespace {

std::string ignored_listen;
bool ignored_open = false;
long long ignored_idle = 0;

}  // namespace

void console_options(CLI::App &command, Request &, bool) {
    // The options are those of the console, so that the refusal below is what a run gets.
    command.add_option("--listen", ignored_listen, "listen on ADDR:PORT, a loopback address")->type_name("ADDR:PORT");
    command.add_flag("--open", ignored_open, "open the page in the user's browser");
    command.add_option("--idle-s", ignored_idle, "log out of the manager after SECONDS without a request")
        ->type_name("SECONDS");
}

int console_run(const Invocation &) {
#ifdef _WIN32
    fail(EXIT_USAGE, "console is not available on Windows", "run korvane console on Linux");
#else
    fail(EXIT_USAGE, "console is not available in this build: it was built without cpp-httplib",
         "build with Debian's libcpp-httplib-dev installed (scripts/deps.sh)");
#endif
}

}  // namespace cli
