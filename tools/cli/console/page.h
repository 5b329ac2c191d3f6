// The page's files (page/), embedded at build time by embed.cmake: no file
// is read at run time.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace cli::console {

struct PageFile {
    std::string_view path;  // "/index.html"
    std::string_view type;  // its Content-Type
    std::string_view bytes;
};

std::span<const PageFile> page_files();

}  // namespace cli::console
