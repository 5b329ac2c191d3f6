// Texts from outside made safe to print: escape() hands every text to the
// project's one hidden-character policy (support/hidden.h), which the
// manager's proxy records share. Nothing else in the tool makes that choice.
#include "output/escape.h"

#include "support/hidden.h"

namespace cli {

namespace {

void write_value(std::string &out, const Json &value, bool pretty, std::size_t depth) {
    const bool object = value.is_object();
    if (!object && !value.is_array()) {
        if (value.is_string())
            out += '"' + escape(value.get_ref<const std::string &>(), Escape::json) + '"';
        else
            out += value.dump();
        return;
    }
    out += object ? '{' : '[';
    if (value.empty()) {
        out += object ? '}' : ']';
        return;
    }
    // Appended piece by piece: GCC 12 at -O3 reports false overlaps in
    // literals joined to temporaries.
    std::string indent;
    if (pretty) {
        indent += '\n';
        indent.append(2 * (depth + 1), ' ');
    }
    bool first = true;
    for (const auto &[key, member] : value.items()) {
        if (!first) out += ',';
        out += indent;
        first = false;
        if (object) {
            out += '"';
            out += escape(key, Escape::json);
            out += pretty ? "\": " : "\":";
        }
        write_value(out, member, pretty, depth + 1);
    }
    if (pretty) {
        out += '\n';
        out.append(2 * depth, ' ');
    }
    out += object ? '}' : ']';
}

}  // namespace

std::string escape(std::string_view text, Escape how) {
    EscapeForm form = EscapeForm::Message;
    if (how == Escape::name) form = EscapeForm::Name;
    if (how == Escape::json) form = EscapeForm::Json;
    std::string out;
    AppendEscaped(out, text, form);
    return out;
}

std::string escape_lines(std::string_view text) {
    std::string out;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        out += escape(text.substr(start, end - start), Escape::message);
        if (end < text.size()) out += '\n';
        start = end + 1;
    }
    return out;
}

std::string write_json(const Json &value, bool pretty) {
    std::string out;
    write_value(out, value, pretty, 0);
    return out;
}

}  // namespace cli
