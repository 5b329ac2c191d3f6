// The words of a Windows command line that the tool writes for its children:
// each must come back whole from the C runtime's parser, which takes 2n
// backslashes before a quote as n, 2n+1 as n and a literal quote, and
// backslashes before anything else as they are.
#include "support/command_line.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

TEST(CommandLineWord, QuotesWhatTheParserWouldSplitOrStrip) {
    const std::vector<std::pair<std::wstring, std::wstring>> cases = {
        {L"plain", L"plain"},
        {L"C:\\path\\to", L"C:\\path\\to"},       // no quote follows: as they are
        {L"", L"\"\""},                           // an empty word still counts
        {L"two words", L"\"two words\""},
        {L"tab\there", L"\"tab\there\""},
        {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
        {L"a\\\"b", L"\"a\\\\\\\"b\""},           // a backslash before a quote doubles
        {L"dir with space\\", L"\"dir with space\\\\\""}, // before the closing quote too
        {L"\\\\", L"\\\\"},
        {L"\"", L"\"\\\"\""},
    };
    for (const auto &[word, written] : cases) EXPECT_EQ(CommandLineWord(word), written);
}
