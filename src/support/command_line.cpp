/*
 * Quotes one argument in a single pass, holding back each run of backslashes until the character
 * after it shows whether the run must be doubled.
 */
#include "support/command_line.h"

std::wstring CommandLineWord(const std::wstring &word) {
    if (!word.empty() && word.find_first_of(L" \t\n\v\"") == std::wstring::npos) return word;
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t unit : word) {
        if (unit == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are literal unless a quote follows them.
        out.append(unit == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        out.push_back(unit);
    }
    // The closing quote comes next, so a trailing run is doubled: two backslashes become four.
    out.append(2 * backslashes, L'\\');
    out.push_back(L'"');
    return out;
}
