// version: the library's version and the manager's; without a manager, the
// library's own.
#include "commands/rows.h"
#include "output/reporter.h"
#include "output/table.h"
#include "session/run.h"
#include "settings/settings.h"

#include <string>

namespace cli {

void version_perform(const SessionLink &link, korvane::Session &session, Operation &operation, Output &out) {
    const std::string library = korvane::api_version();
    std::string manager;
    traced_call(link, operation.command->call, [&] { manager = session.manager_version(); });
    out.doc["library"] = library;
    out.doc["manager"] = manager;
    out.human = table({"COMPONENT", "VERSION"}, {{"library", library}, {"manager", manager}}, !link.globals.no_header);
}

void version_without_manager(const Operation &operation, Reporter &reporter, const Globals &globals) {
    const std::string library = korvane::api_version();
    // The library's version is no batch line's result: the output names no line.
    Operation shown;
    shown.command = operation.command;
    Output out;
    out.doc = {{"ok", true}, {"command", shown.command->name}, {"library", library}, {"manager", nullptr}};
    out.human = table({"COMPONENT", "VERSION"}, {{"library", library}, {"manager", "(no manager given)"}},
                      !globals.no_header);
    reporter.output(shown, out);
    Tally tally;
    tally.ran = tally.succeeded = 1;
    reporter.summary(tally, 1);
}

} // namespace cli
