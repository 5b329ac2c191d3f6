// korvane-manager's refusals of a wrong command line, in the conventions that
// it shares with the korvane tool (conventions/command_line.h): what is
// wrong and what to do, on standard error, and exit status 2.
#pragma once

#include <cstdio>
#include <string>

#include "common/exit_codes.h"
#include "conventions/command_line.h"

// The program as its refusals name it; a command's help is
// `korvane-manager servers add --help`.
inline const conventions::Program MANAGER_PROGRAM{"korvane-manager", false};

// Prints the refusal; returns EXIT_USAGE.
inline int Refuse(const conventions::Refusal &refusal) {
    std::fputs(conventions::refusal_text(MANAGER_PROGRAM, refusal).c_str(), stderr);
    return EXIT_USAGE;
}

// "see `korvane-manager WORDS --help`".
inline std::string HelpOf(const std::string &words) {
    return conventions::help_hint(MANAGER_PROGRAM, words);
}
