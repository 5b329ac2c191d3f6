// Failures with their codes, names, texts and hints (all from korvane/codes.h),
// and the aligned tables of the output.
#include "cli.h"
#include "output/escape.h"

#include <algorithm>
#include <cstdio>
#include <iostream>

namespace cli {

Failure tool_failure(int exit_code, std::string message, std::string hint) {
    Failure failure;
    failure.exit_code = exit_code;
    failure.message = std::move(message);
    failure.source = "tool";
    failure.hint = std::move(hint);
    return failure;
}

void fail(int exit_code, std::string message, std::string hint) {
    throw tool_failure(exit_code, std::move(message), std::move(hint));
}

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
    std::string text = "korvane: error: " + line(prefix + failure.message);
    if (failure.code) {
        const std::int32_t code = *failure.code;
        text += "korvane: code " + std::to_string(code) + " (" + code_name(code, failure.source) +
                (failure.source == "manager" ? ", the manager's status): " : "): ") +
                line(failure.meaning.empty() ? code_text(code, failure.source) : failure.meaning);
    }
    if (!failure.hint.empty()) text += "korvane: what to do: " + line(failure.hint);
    return text;
}

std::string dump_json(const nlohmann::ordered_json &doc, bool pretty) { return write_json(doc, pretty); }

void warn(const std::string &text) {
    std::fputs(("korvane: warning: " + escape(text, Escape::message) + "\n").c_str(), stderr);
    std::fflush(stderr);
}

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
