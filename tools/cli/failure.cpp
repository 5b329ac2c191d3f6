// The failures that the tool finds itself.
#include "failure.h"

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

} // namespace cli
