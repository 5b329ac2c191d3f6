// The command table as CLI11's tree of command words: a row's first word
// under the tool, its second under the command word of its family.
#include "command_line/grammar.h"
#include "commands/table.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <string>

namespace cli {

namespace {

// The command word that groups a family, made when its first row comes.
CLI::App &family(CLI::App &app, const std::string &word) {
    for (CLI::App *made : app.get_subcommands({}))
        if (made->get_name() == word) return *made;
    const auto words = command_words();
    const auto known = std::find_if(words.begin(), words.end(), [&](const CommandWord &w) { return word == w.word; });
    return *app.add_subcommand(word, known != words.end() ? known->help : "");
}

} // namespace

void add_commands(CLI::App &app, Request &request, bool in_batch) {
    for (const Command &command : commands()) {
        if (in_batch && !command.in_batch) continue;
        const std::string name = command.name;
        const std::size_t space = name.find(' ');
        CLI::App &parent = space == std::string::npos ? app : family(app, name.substr(0, space));
        CLI::App *made =
            parent.add_subcommand(space == std::string::npos ? name : name.substr(space + 1), command.help);
        if (command.options != nullptr) command.options(*made, request, in_batch);
        made->callback([&request, &command] { request.command = &command; });
    }
}

} // namespace cli
