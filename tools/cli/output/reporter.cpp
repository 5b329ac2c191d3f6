// What a run prints on standard output, in the format of --output: aligned
// text, one JSON document, or JSON Lines; and the summary on standard error.
// The shapes of the JSON forms are those of docs/cli.md ("JSON shapes").
#include "output/reporter.h"
#include "output/escape.h"
#include "output/failures.h"

#include <cstdio>
#include <iostream>

namespace cli {

namespace {

// A result with the batch or file line it came from, that first.
Json with_line(const Operation &operation, const Json &doc) {
    Json out;
    if (operation.line != 0) out["line"] = operation.line;
    for (const auto &[key, value] : doc.items()) out[key] = value;
    return out;
}

void print_line(const Json &doc) { std::cout << dump_json(doc, false) << '\n' << std::flush; }
void print_document(const Json &doc) { std::cout << dump_json(doc, true) << std::endl; }

Json summary_json(const Tally &tally, std::size_t not_run) {
    return {{"ran", tally.ran},
            {"succeeded", tally.succeeded},
            {"failed", tally.failed},
            {"not_run", not_run},
            {"exit_code", tally.exit_code}};
}

Json failure_document(const Failure &failure) { return {{"ok", false}, {"error", failure_json(failure)}}; }

} // namespace

bool Reporter::prints_results() const { return command_ != nullptr && command_->results; }

Reporter::Reporter(const Globals &globals, const Command *command, bool many)
    : globals_(globals), command_(command), many_(many) {}

void Reporter::output(const Operation &operation, const Output &out) {
    switch (globals_.format) {
    case Format::table: std::cout << escape_lines(out.human) << std::flush; return;
    case Format::json:
        if (prints_results()) results_.push_back(with_line(operation, out.doc));
        else print_document(out.doc);
        return;
    case Format::jsonl:
        // A list on its own prints its entries; in a batch each line is one result.
        if (const char *member = operation.command->list_member; member != nullptr && operation.command == command_) {
            for (const Json &entry : out.doc[member]) print_line(entry);
        } else {
            print_line(with_line(operation, out.doc));
        }
        return;
    }
}

void Reporter::failure(const Failure &failure, const Operation *operation) {
    const bool numbered = many_ && operation != nullptr && operation->line != 0;
    std::fputs(failure_text(failure, numbered ? "line " + std::to_string(operation->line) + ": " : "").c_str(),
               stderr);
    std::fflush(stderr);
    if (globals_.format == Format::table) return;
    if (operation == nullptr) {
        stopped_ = failure;
        if (globals_.format == Format::jsonl) print_line(failure_document(failure));
        else if (!prints_results()) print_document(failure_document(failure));
        return;
    }
    Json doc;
    if (operation->line != 0) doc["line"] = operation->line;
    doc["ok"] = false;
    doc["command"] = operation->command->name;
    doc["error"] = failure_json(failure);
    if (globals_.format == Format::jsonl) print_line(doc);
    else if (prints_results()) results_.push_back(doc);
    else print_document(doc);
}

void Reporter::summary(const Tally &tally, std::size_t operations) {
    const std::size_t not_run = operations - tally.ran;
    if (many_ && !globals_.quiet) {
        std::string text = "korvane: " + std::to_string(tally.ran) + " ran, " + std::to_string(tally.succeeded) +
                           " succeeded, " + std::to_string(tally.failed) + " failed";
        if (not_run > 0) text += ", " + std::to_string(not_run) + " not run";
        std::fprintf(stderr, "%s\n", text.c_str());
    }
    if (globals_.format == Format::jsonl) print_line({{"summary", summary_json(tally, not_run)}});
    if (globals_.format != Format::json || !prints_results()) return;
    Json doc = {{"ok", tally.exit_code == EXIT_OK && !stopped_}};
    if (stopped_) doc["error"] = failure_json(*stopped_);
    doc["results"] = results_;
    doc["summary"] = summary_json(tally, not_run);
    print_document(doc);
}

void print_failure(const Globals &globals, const Command *command, const Failure &failure) {
    Reporter reporter(globals, command, false);
    reporter.failure(failure, nullptr);
    Tally tally;
    tally.exit_code = failure.exit_code;
    reporter.summary(tally, 0);
}

} // namespace cli
