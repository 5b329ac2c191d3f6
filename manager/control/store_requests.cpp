// What each control request does to the store.
#include "control/store_requests.h"

#include "common/text.h"
#include "wire/frame.h"

namespace {

// A request's values as the commands make them: a server name that a name
// field holds, a hash that is not empty.
bool WellFormed(const ControlRequest &request) {
    NameKey again;
    switch (request.verb) {
    case ControlVerb::ServersAdd:
    case ControlVerb::ServersRemove:
        // The name goes from key to units and back, and passes only if the same key comes out. A
        // key that NameKeyFromUnits would not itself produce is refused here, before the store
        // could take it as a name.
        return NameKeyFromUnits(UnitsFromNameKey(request.name), &again) && again == request.name;
    case ControlVerb::AdminPassword:
        return !request.hash.empty();
    default:
        return true;
    }
}

}  // namespace

// The form is checked first, so a refused request never touches the store. The caller has to look
// at refused before result, as result is not set on that path.
ControlReply AnswerRequest(Store &store, const ControlRequest &request) {
    ControlReply reply;
    if (!WellFormed(request)) {
        reply.refused = true;
        reply.text = "the request's values are malformed";
        return reply;
    }
    switch (request.verb) {
    case ControlVerb::Check:
        // The text is filled on failure for the caller to show: the command's damage report is
        // made from it.
        reply.result = store.CheckIntegrity(&reply.text) ? StoreResult::Ok : StoreResult::Failure;
        break;
    case ControlVerb::Backup:
        reply.result = store.Image(&reply.image, &reply.text) ? StoreResult::Ok : StoreResult::Failure;
        break;
    case ControlVerb::ServersAdd:
        // The store's own result goes back unchanged, so the caller can tell a name that exists
        // already from a full list.
        reply.result =
            store.AddServer({request.name, request.value1, request.value2}, static_cast<size_t>(SERVER_LIST_MAX));
        break;
    case ControlVerb::ServersRemove:
        reply.result = store.RemoveServer(request.name);
        break;
    case ControlVerb::ServersList:
        reply.result = store.ListServers(&reply.rows);
        break;
    case ControlVerb::AdminPassword:
        reply.result = store.SetAdminPasswordHash(request.hash);
        break;
    }
    return reply;
}

const char *VerbName(ControlVerb verb) {
    switch (verb) {
    case ControlVerb::Check:
        return "check";
    case ControlVerb::Backup:
        return "backup";
    case ControlVerb::ServersAdd:
        return "servers add";
    case ControlVerb::ServersRemove:
        return "servers remove";
    case ControlVerb::ServersList:
        return "servers list";
    case ControlVerb::AdminPassword:
        return "admin-password";
    }
    // Reached only by a value that is none of the enumerators.
    return "unknown";
}
