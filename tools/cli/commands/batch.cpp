// batch: the commands of a file, one a line, as the command line gives
// them, all checked before the session, and run in one session.
#include "command_line/grammar.h"
#include "commands/operations.h"
#include "commands/rows.h"
#include "failure.h"
#include "output/escape.h"
#include "secrets/secrets.h"
#include "session/run.h"
#include "settings/settings.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace cli {

namespace {

// Parses a batch text into operations; a fault names its line and throws Failure.
std::vector<Operation> parse_batch(const std::string &text, bool on_stdin) {
    Origin origin;
    origin.in_batch = true;
    origin.stdin_taken = on_stdin;
    // One parser for every line (CLI11 clears its results before each parse);
    // the request it writes into is reset to its defaults before each line.
    Request request;
    CLI::App app{"a batch line"};
    app.name("korvane");
    app.require_subcommand(0, 1);
    add_commands(app, request, true);
    std::vector<Operation> operations;
    std::size_t start = 0;
    for (std::size_t number = 1; start < text.size(); ++number) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        origin.line = number;
        bool plain_escape = false;
        try {
            std::vector<std::string> words;
            try {
                words = split_words(line, &plain_escape);
            } catch (const std::invalid_argument &error) {
                fail(EXIT_USAGE, error.what(), "quote as a shell does: '...' or \"...\"");
            }
            if (words.empty()) continue;
            if (words.front().rfind("-", 0) == 0)
                fail(EXIT_USAGE, "a batch line starts with a command, not the option " + echoed(words.front(), ""),
                     "give global options such as --manager before \"batch\" on the command line");
            if (words.front() == "batch" || words.front() == "help" || words.front() == "key")
                fail(EXIT_USAGE, echoed(words.front(), "`") + " is no command of a batch line",
                     "a line holds one command as on the command line: users, rights, servers or version");
            const std::string command_words =
                words.front() + (words.size() > 1 && words[1].rfind("-", 0) != 0 ? " " + words[1] : "");
            request = Request{};
            std::reverse(words.begin(), words.end()); // CLI11 takes a word list last word first
            try {
                app.parse(words);
            } catch (const CLI::CallForHelp &) {
                fail(EXIT_USAGE, "--help has no place in a batch",
                     "run " + echoed("korvane help " + command_words, "`") + " on its own");
            } catch (const CLI::ParseError &error) {
                throw parse_failure(app, error);
            }
            if (request.command == nullptr) throw missing_command(app);
            std::vector<Operation> more = prepare(request, origin);
            for (Operation &operation : more) operations.push_back(std::move(operation));
        } catch (Failure &failure) {
            failure.message = "line " + std::to_string(number) + ": " + failure.message;
            if (plain_escape) failure.hint += (failure.hint.empty() ? "" : "; ") + std::string(PLAIN_ESCAPE_HINT);
            throw;
        }
    }
    if (operations.empty()) fail(EXIT_USAGE, "the batch holds no commands", "write one command a line");
    return operations;
}

} // namespace

void batch_options(CLI::App &command, Request &request, bool) {
    command.add_option("FILE", request.batch_file, "the batch ('-' or none: standard input)");
}

int batch_run(const Invocation &run) {
    const bool stdin_taken = settle_inputs(run);
    const Request &request = run.request;
    const bool on_stdin = request.batch_file.empty() || request.batch_file == "-";
    if (on_stdin && stdin_taken)
        fail(EXIT_USAGE, "the batch would read standard input, which is already in use", "give the batch as a FILE");
    const Secret text = read_text_file(on_stdin ? "-" : request.batch_file, "the batch");
    std::vector<Operation> operations = parse_batch(text.value(), on_stdin || stdin_taken);
    return run_session(run.globals, request.command, operations, true);
}

} // namespace cli
