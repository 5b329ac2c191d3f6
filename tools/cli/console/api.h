// The console's JSON API under /api/: each call takes the request's JSON
// (a GET's query as an object of strings) and gives the document and the
// HTTP status. Documents are the tool's --output json forms, each name
// given twice: raw ("name") and in the tool's escaped form ("shown").
#pragma once

#include "console/desk.h"
#include "console/labels.h"
#include "state/plan.h"
#include "state/state.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <memory>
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

// A state file's plan shown to the page and not yet carried out; its
// changes point into its state.
struct PendingState {
    std::string id;
    DesiredState state;
    PlanChoices choices;
    Plan plan;
    std::vector<std::string> lines;  // the plan's change lines, to find drift at the apply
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
    std::unique_ptr<PendingState> state_plan;
    std::atomic<bool> applying{false};
    std::atomic<bool> stop_asked{false};  // the page asked the apply under way to stop
};

// The call of METHOD PATH ("GET", "/api/users"); none for a path the API
// does not have.
std::optional<Reply> api_call(Api &api, const std::string &method, const std::string &path, nlohmann::ordered_json &in);

// A state file pasted into the page: its plan, as `korvane diff` shows it,
// and its apply (state_api.cpp).
Reply state_plan(Api &api, nlohmann::ordered_json &in);
Reply state_apply(Api &api, nlohmann::ordered_json &in);
// The same, with each change's result given to `progress` as it is made
// (the page's stream of server-sent events).
using Progress = std::function<void(const char *event, const nlohmann::ordered_json &data)>;
Reply state_apply_streamed(Api &api, nlohmann::ordered_json &in, const Progress &progress);
// Asks the apply under way to start no further change.
Reply stop_apply(Api &api, nlohmann::ordered_json &in);

// A failure as the page and scripts get it: {"ok": false, "error": {...}},
// with the HTTP status of its exit code.
Reply failure_reply(const Failure &failure);

}  // namespace cli::console
