// Aligned columns, measured in characters.
#include "output/table.h"

#include <algorithm>

namespace cli {

namespace {

// The number of characters (code points) in a UTF-8 text.
std::size_t display_width(const std::string &text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

} // namespace

std::string table(const std::vector<std::string> &header, const std::vector<std::vector<std::string>> &rows,
                  bool header_row) {
    std::vector<std::size_t> widths(header.size(), 0);
    auto measure = [&](const std::vector<std::string> &row) {
        for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i)
            widths[i] = std::max(widths[i], display_width(row[i]));
    };
    if (header_row) measure(header);
    for (const auto &row : rows) measure(row);
    std::string out;
    auto emit = [&](const std::vector<std::string> &row) {
        std::string line;
        for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i) {
            line += row[i];
            if (i + 1 < row.size()) line += std::string(widths[i] - display_width(row[i]) + 2, ' ');
        }
        out += line + "\n";
    };
    if (header_row) emit(header);
    for (const auto &row : rows) emit(row);
    return out;
}

} // namespace cli
