// The words of one line, split as a shell splits them: a batch line, and
// a line of a rights file.
#include "command_line/grammar.h"

#include <cctype>
#include <stdexcept>
#include <string>
#include <vector>

namespace cli {

std::vector<std::string> split_words(const std::string &line, bool *plain_escape) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (in_word) words.push_back(std::move(word));
            word.clear();
            in_word = false;
        } else if (c == '#' && !in_word) {
            break;
        } else if (c == '\'') {
            const std::size_t end = line.find('\'', i + 1);
            if (end == std::string::npos) throw std::invalid_argument("a single quote is not closed");
            word.append(line, i + 1, end - i - 1);
            i = end;
            in_word = true;
        } else if (c == '"') {
            std::size_t j = i + 1;
            for (; j < line.size() && line[j] != '"'; ++j) {
                // Inside double quotes a backslash escapes only " and \, as in a shell.
                if (line[j] == '\\' && j + 1 < line.size() && (line[j + 1] == '"' || line[j + 1] == '\\')) ++j;
                word.push_back(line[j]);
            }
            if (j >= line.size()) throw std::invalid_argument("a double quote is not closed");
            i = j;
            in_word = true;
        } else if (c == '\\') {
            if (i + 1 >= line.size()) throw std::invalid_argument("the line ends in a backslash");
            const auto next = static_cast<unsigned char>(line[++i]);
            if (plain_escape != nullptr && std::isalnum(next)) *plain_escape = true;
            word.push_back(line[i]);
            in_word = true;
        } else {
            word.push_back(c);
            in_word = true;
        }
    }
    if (in_word) words.push_back(std::move(word));
    return words;
}

} // namespace cli
