// The console's labels of targets: a small TOML file of lines
// TARGET = "LABEL" that the profile key `labels` names. Targets are opaque
// to the library and the manager, so the labels are the console's own.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>

namespace cli::console {

using Labels = std::map<std::array<std::uint8_t, 8>, std::string>;

// Reads the labels of `path` ("" gives none); a fault fails with
// EXIT_CONFIG, naming the file and the key.
Labels read_labels(const std::string &path);

}  // namespace cli::console
