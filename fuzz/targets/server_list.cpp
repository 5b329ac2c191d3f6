// GetMatrixServerList: the server-list reply from the input.
#include "list_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const fuzz::ListTarget target = {LIST_SERVERS, MSG_SERVER_LIST, SERVER_ENTRY_SIZE,
                                            SERVER_LIST_MAX, GetMatrixServerList};
    return fuzz::RunListTarget(target, data, size);
}
