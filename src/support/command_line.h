// Windows command lines: the one writer of an argument in the form that the
// C runtime's parser of a command line reads back, for the tool's children
// and the tests that start the tool.
#pragma once

#include <string>

// `word` as one argument of a command line: unchanged when it is not empty
// and holds no blank or quote; otherwise in quotes, with each quote and the
// backslashes before a quote or the closing quote escaped.
std::wstring CommandLineWord(const std::wstring &word);
