// GetMatrixUserList: the user-list reply from the input.
#include "list_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const fuzz::ListTarget target = {LIST_USERS, MSG_USER_LIST, USER_ENTRY_SIZE, USER_LIST_MAX,
                                            GetMatrixUserList};
    return fuzz::RunListTarget(target, data, size);
}
