// servers list: the manager's servers with their two values.
#include "commands/rows.h"
#include "names/names.h"
#include "output/escape.h"
#include "output/table.h"
#include "session/run.h"
#include "settings/settings.h"

#include <string>
#include <vector>

namespace cli {

void servers_list_perform(const SessionLink &link, korvane::Session &session, Operation &operation, Output &out) {
    std::vector<korvane::Server> servers;
    traced_call(link, operation.command->call, [&] { servers = session.servers(); });
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    std::vector<std::vector<std::string>> rows;
    for (const korvane::Server &server : servers) {
        list.push_back(
            {{"name", utf8_keeping_surrogates(server.name)}, {"value1", server.value1}, {"value2", server.value2}});
        rows.push_back({escape_name(server.name), std::to_string(server.value1), std::to_string(server.value2)});
    }
    out.doc["servers"] = list;
    out.human = table({"NAME", "VALUE1", "VALUE2"}, rows, !link.globals.no_header);
}

} // namespace cli
