// Reading the console's labels file (labels.h).
#include "console/labels.h"

#include "failure.h"
#include "output/escape.h"
#include "secrets/secrets.h"

#include <korvane/korvane.hpp>

// Must stand before the include, which reads it: the parser's code then comes in with the header,
// and no toml++ library needs linking.
#define TOML_HEADER_ONLY 1
#include <toml++/toml.h>

namespace cli::console {

Labels read_labels(const std::string &path) {
    Labels labels;
    if (path.empty()) return labels;
    const std::string hint = "write each line as TARGET = \"LABEL\", TARGET 16 hexadecimal digits";
    const Secret text = read_text_file(path, "the labels");
    toml::table root;
    try {
        root = toml::parse(std::string_view(text.value()), std::string_view(path));
    } catch (const toml::parse_error &error) {
        fail(EXIT_CONFIG,
             "the labels " + echoed(path, "") + ", line " + std::to_string(error.source().begin.line) + ": " +
                 std::string(error.description()),
             hint);
    }
    // The table iterates in key order, not in the order of the file, so with several bad lines the
    // one reported is the first by key. Each fault throws, so the caller gets the complete map or
    // none.
    for (const auto &[key, value] : root) {
        const std::string where =
            "the labels " + echoed(path, "") + ", line " + std::to_string(value.source().begin.line) + ": ";
        std::array<std::uint8_t, 8> target{};
        try {
            target = korvane::target_from_hex(key.str());
        } catch (const korvane::ErrorInfo &error) {
            fail(EXIT_CONFIG, where + echoed(std::string(key.str())) + ": " + error.context(), hint);
        }
        const std::optional<std::string> label = value.value<std::string>();
        if (!value.is_string() || !label) fail(EXIT_CONFIG, where + "the label is not a string", hint);
        // Should two keys give the same eight bytes, the later one in that order replaces the
        // earlier.
        labels[target] = *label;
    }
    return labels;
}

}  // namespace cli::console
