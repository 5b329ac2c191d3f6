// Failures with their codes, names, texts and hints (all from korvane/codes.h).
#include "output/failures.h"
#include "output/escape.h"

#include <korvane/korvane.hpp>

#include <cstdio>

namespace cli {

std::string code_name(std::int32_t code, const std::string &source) {
    return source == "manager" ? korvane::manager_status_name(code) : korvane::error_name(code);
}

std::string code_text(std::int32_t code, const std::string &source) {
    return source == "manager" ? korvane::manager_status_text(code) : korvane::error_text(code);
}

nlohmann::ordered_json failure_json(const Failure &failure) {
    nlohmann::ordered_json error = {{"message", failure.message}, {"source", failure.source}};
    if (failure.code) {
        error["code"] = *failure.code;
        error["name"] = code_name(*failure.code, failure.source);
        error["meaning"] = failure.meaning.empty() ? code_text(*failure.code, failure.source) : failure.meaning;
    } else {
        error["code"] = nullptr;
    }
    error["hint"] = failure.hint;
    error["exit_code"] = failure.exit_code;
    return error;
}

// Each part is escaped on its own, so that a line end in a message cannot
// start a line of its own.
std::string failure_text(const Failure &failure, const std::string &prefix) {
    const auto line = [](const std::string &text) { return escape(text, Escape::message) + "\n"; };
    std::string text = conventions::said("korvane", "error", prefix + failure.message);
    if (failure.code) {
        const std::int32_t code = *failure.code;
        text += "korvane: code " + std::to_string(code) + " (" + code_name(code, failure.source) +
                (failure.source == "manager" ? ", the manager's status): " : "): ") +
                line(failure.meaning.empty() ? code_text(code, failure.source) : failure.meaning);
    }
    if (!failure.hint.empty()) text += conventions::said("korvane", "what to do", failure.hint);
    return text;
}

std::string dump_json(const nlohmann::ordered_json &doc, bool pretty) { return write_json(doc, pretty); }

void warn(const std::string &text) {
    std::fputs(conventions::said("korvane", "warning", text).c_str(), stderr);
    std::fflush(stderr);
}

} // namespace cli
