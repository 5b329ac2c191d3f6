// The console's JSON API under /api/: each call takes the request's JSON
// (a GET's query as an object of strings) and gives the document and the
// HTTP status. Documents are the tool's --output json forms, each name
// given twice: raw ("name") and in the tool's escaped form ("shown").
#pragma once

#include "console/desk.h"
#include "console/labels.h"
#include "state/plan.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace cli::console {

struct Reply {
    int status = 200;
    nlohmann::ordered_json doc;
};

// A plan of rights changes shown to the page and not yet carried out.
struct PendingPlan {
    std::string id;
    std::vector<Change> changes;
};

// What the API keeps between calls: the manager's session, the last plan
// shown (only its id and changes: the lists themselves are read afresh
// by every call), and whether an apply is under way.
struct Api {
    Api(const Globals &globals, Labels target_labels) : desk(globals), labels(std::move(target_labels)) {}
    Desk desk;
    const Labels labels;  // the administrator's names of targets
    std::mutex plan_mutex;
    std::optional<PendingPlan> plan;
    std::atomic<bool> applying{false};
};

// The call of METHOD PATH ("GET", "/api/users"); none for a path the API
// does not have.
std::optional<Reply> api_call(Api &api, const std::string &method, const std::string &path, nlohmann::ordered_json &in);

// A failure as the page and scripts get it: {"ok": false, "error": {...}},
// with the HTTP status of its exit code.
Reply failure_reply(const Failure &failure);

}  // namespace cli::console
