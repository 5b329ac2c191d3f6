// Aligned columns, as the tool prints lists for people.
#pragma once

#include <string>
#include <vector>

namespace cli {

// Aligned columns: a header row (left out with `header_row` false) and data
// rows, widths by characters.
std::string table(const std::vector<std::string> &header, const std::vector<std::vector<std::string>> &rows,
                  bool header_row = true);

} // namespace cli
