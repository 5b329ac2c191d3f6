// The shared conventions alone: the nearest word to a slip of the keyboard,
// the range check of a number, and each refusal of CLI11 in the program's
// words, for a program with a help command and for one with --help only.
#include "conventions/command_line.h"
#include "conventions/messages.h"

#include <gtest/gtest.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

TEST(Nearest, SuggestsOnlyASlipOfTheKeyboard) {
    const std::vector<std::string> words = {"serve", "servers", "init", "--listen", "--log", "--log-queue"};
    struct Case {
        const char *given;
        const char *expected;
    };
    const Case cases[] = {
        {"serv", "serve"},           // a letter left out; serve comes first of the two it starts
        {"servres", "servers"},      // neighbours swapped
        {"inti", "init"},            // neighbours swapped at the end
        {"--listne", "--listen"},    // in an option
        {"--log-q", "--log-queue"},  // the start of a longer word
        {"--lgo", "--log"},          // a short word: one edit
        {"ini", "init"},             // three letters that start a word
        {"xyz", ""},                 // nothing near
        {"ixix", ""},                // two edits in a word too short for two
        {"--lstn", "--listen"},      // two edits in a word of six
        {"--lqqq", ""},              // three edits
        {"", ""},
    };
    for (const Case &c : cases) EXPECT_EQ(conventions::nearest(c.given, words), c.expected) << c.given;
    EXPECT_EQ(conventions::nearest("serve", {}), "");
}

TEST(Within, TakesWholeNumbersInItsRangeOnly) {
    const CLI::Validator check = conventions::within(1, 256);
    struct Case {
        const char *value;
        const char *refusal;  // "" when taken
    };
    const Case cases[] = {
        {"1", ""},
        {"256", ""},
        {"0007", ""},
        {"0", "takes 1 to 256, not 0"},
        {"257", "takes 1 to 256, not 257"},
        {"99999999999999999999999", "takes 1 to 256, not 99999999999999999999999"},
        {"-1", "takes a whole number from 1 to 256, not \"-1\""},
        {"+5", "takes a whole number from 1 to 256, not \"+5\""},
        {" 5", "takes a whole number from 1 to 256, not \" 5\""},
        {"1.5", "takes a whole number from 1 to 256, not \"1.5\""},
        {"", "takes a whole number from 1 to 256, not \"\""},
        {"\x1b[2J", "takes a whole number from 1 to 256, not \"\\u001B[2J\""},
    };
    for (const Case &c : cases) {
        std::string value = c.value;
        EXPECT_EQ(check(value), c.refusal) << c.value;
    }
    std::string top = "18446744073709551615";
    EXPECT_EQ(conventions::within(0, UINT64_MAX)(top), "");
    EXPECT_EQ(check.get_description(), "UINT in [1 - 256]");
}

// A program with a command word of two commands and a command with a
// required option, a checked number, a flag and an argument.
struct Tree {
    CLI::App app{"test program"};
    std::string db;
    unsigned workers = 1;
    unsigned value = 0;
    bool quiet = false;

    Tree() {
        app.require_subcommand(0, 1);
        CLI::App *serve = app.add_subcommand("serve", "serve");
        serve->add_option("--db", db, "the store")->required();
        serve->add_option("--workers", workers, "threads")->check(conventions::within(1, 256));
        serve->add_flag("--quiet", quiet, "say less");
        CLI::App *servers = app.add_subcommand("servers", "the servers");
        servers->require_subcommand(0, 1);
        servers->add_subcommand("list", "list them")->add_option("--db", db, "the store")->required();
        servers->add_subcommand("add", "add one")->add_option("value", value, "a value")->required();
    }

    // The refusal of `words`, "" when they parse; a missing command is refused too.
    conventions::Refusal Refusal(const conventions::Program &program, std::vector<std::string> words) {
        std::reverse(words.begin(), words.end());  // CLI11 takes a word list last word first
        try {
            app.parse(words);
        } catch (const CLI::ParseError &error) {
            return conventions::parse_refusal(program, app, error);
        }
        if (conventions::command_missing(app)) return conventions::missing_command(program, app);
        return {};
    }
};

TEST(ParseRefusal, EveryRefusalInTheProgramsWords) {
    const conventions::Program program{"prog", false};
    struct Case {
        std::vector<std::string> words;
        const char *message;
        const char *hint;
    };
    const Case cases[] = {
        {{}, "no command given; the commands are serve, servers", "see `prog --help`"},
        {{"srve"},
         "unknown command `srve`; did you mean `serve`?",
         "the commands are serve, servers; see `prog --help`"},
        {{"servers"}, "`servers` needs a command: list, add", "see `prog servers --help`"},
        {{"servers", "lst"},
         "unknown command `servers lst`; did you mean `servers list`?",
         "the commands of servers are list, add; see `prog servers --help`"},
        {{"serve", "--db", "x", "--wokrers", "3"},
         "unknown option --wokrers of `serve`; did you mean `--workers`?",
         "see `prog serve --help`"},
        {{"serve", "--db=x", "--nothing-like-it=1"},
         "unknown option --nothing-like-it of `serve`",
         "see `prog serve --help`"},
        {{"serve", "--db", "x", "extra"}, "`serve` takes no argument \"extra\"", "see `prog serve --help`"},
        {{"serve"}, "`serve` needs --db: the store", "see `prog serve --help`"},
        {{"serve", "--db"}, "the option --db needs a value", "see `prog serve --help`"},
        {{"serve", "--db", "a", "--db", "b"},
         "the option --db is given 2 times; it takes one value",
         "see `prog serve --help`"},
        {{"serve", "--db", "x", "--quiet=loud"}, "the option --quiet takes no value", "see `prog serve --help`"},
        {{"serve", "--db", "x", "--workers", "0"}, "--workers takes 1 to 256, not 0", "see `prog serve --help`"},
        {{"servers", "add", "many"}, "value cannot take \"many\"", "see `prog servers add --help`"},
        {{"serve", "--db", "x"}, "", ""},
    };
    for (const Case &c : cases) {
        Tree tree;
        const conventions::Refusal refusal = tree.Refusal(program, c.words);
        const std::string shown = c.words.empty() ? "(none)" : c.words.front() + "...";
        EXPECT_EQ(refusal.message, c.message) << shown;
        EXPECT_EQ(refusal.hint, c.hint) << shown;
    }
}

TEST(ParseRefusal, AProgramWithAHelpCommandSendsThere) {
    const conventions::Program program{"tool", true};
    Tree tree;
    const conventions::Refusal refusal = tree.Refusal(program, {"servers", "list", "--bd", "x"});
    EXPECT_EQ(refusal.message, "unknown option --bd of `servers list`; did you mean `--db`?");
    EXPECT_EQ(refusal.hint, "see `tool help servers list`");
    Tree top;
    EXPECT_EQ(top.Refusal(program, {"--bogus"}).hint, "see `tool --help`");
}

TEST(Messages, LinesAndEchoesAreEscaped) {
    EXPECT_EQ(conventions::refusal_text({"prog", false}, {"bad \x1b[31mred", "do\nthis"}),
              "prog: error: bad \\u001B[31mred\nprog: what to do: do\\u000Athis\n");
    EXPECT_EQ(conventions::echoed("a\tb"), "\"a\\u0009b\"");
    EXPECT_EQ(conventions::echoed("word", "`"), "`word`");
    const std::string cut = conventions::echoed(std::string(conventions::ECHO_MAX + 5, 'x'));
    EXPECT_EQ(cut, "\"" + std::string(conventions::ECHO_MAX, 'x') + "...\" (" +
                       std::to_string(conventions::ECHO_MAX + 5) + " characters)");
}

}  // namespace
