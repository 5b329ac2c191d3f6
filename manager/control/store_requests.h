// The one answer to each control request, given on the store: by a running
// serve for the commands that reach it, and by the command itself when no
// serve holds the store.
#pragma once

#include "control/control_message.h"
#include "store/store.h"

ControlReply AnswerRequest(Store &store, const ControlRequest &request);

// The name of a verb for the log: "check", "servers add", ...
const char *VerbName(ControlVerb verb);
