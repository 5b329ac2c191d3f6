// Allocation torture: every operation is run again and again with the first,
// second, third ... allocation failing, until a run makes no allocation that
// could fail. Each run must end cleanly: no block left behind, no reply held,
// no partly made node, and the outcome that the failure point calls for.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "admin/live_session.h"
#include "support/fake_platform.h"

namespace {

using fake::Bytes;

constexpr size_t kMaxRuns = 64;  // far above the allocations of any run here

// Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) on u"n" + unit.
std::u16string NameOf(size_t i) {
    std::u16string name = u"n";
    name.push_back(static_cast<char16_t>(u'a' + i));
    return name;
}

Bytes UserEntries(size_t n) {
    Bytes bytes;
    for (size_t i = 0; i < n; ++i) {
        Bytes entry = fake::NameField(NameOf(i));
        entry.resize(USER_ENTRY_SIZE, 0x44);
        bytes.insert(bytes.end(), entry.begin(), entry.end());
    }
    return bytes;
}

Bytes ServerEntries(size_t n) {
    Bytes bytes;
    for (size_t i = 0; i < n; ++i) {
        Bytes entry = fake::NameField(NameOf(i));
        entry.resize(SERVER_ENTRY_SIZE, static_cast<uint8_t>(i));
        bytes.insert(bytes.end(), entry.begin(), entry.end());
    }
    return bytes;
}

Bytes RightsEntries(size_t n) {
    Bytes bytes;
    for (size_t i = 0; i < n; ++i) {
        Bytes entry(RIGHTS_ENTRY_SIZE, 0);
        entry[0] = static_cast<uint8_t>('a' + i);  // the first unit of NameOf(i), read back below
        entry[7] = 1;
        entry[8] = static_cast<uint8_t>(i % 3);
        bytes.insert(bytes.end(), entry.begin(), entry.end());
    }
    return bytes;
}

// The records of a list, each as the second character of its entry's name
// ('a' + index), so a missing or garbled node shows in the text.
std::string Letters(int32_t kind) {
    std::string letters;
    void *cursor = GetMatrixListHead(kind);
    for (size_t guard = 0; guard < 100; ++guard) {
        auto *record = static_cast<uint8_t *>(GetMatrixListNext(kind, &cursor));
        if (record == nullptr) {
            break;
        }
        if (kind == LIST_RIGHTS) {
            const auto *entry = reinterpret_cast<const RightsEntry *>(record);
            EXPECT_EQ(entry->spare, 0);
            letters += static_cast<char>(entry->target[0]);
        } else {
            const auto *name = reinterpret_cast<const char16_t *>(record);
            EXPECT_EQ(name[0], u'n');
            EXPECT_EQ(name[2], 0);
            EXPECT_EQ(name[15], 0);
            letters += static_cast<char>(name[1]);
        }
    }
    return letters;
}

std::string AllLetters(size_t n) {
    std::string letters;
    for (size_t i = 0; i < n; ++i) {
        letters += static_cast<char>('a' + i);
    }
    return letters;
}

// One operation under torture: its script (the replies of one run), the call,
// and the list it fills, if any.
struct Operation {
    const char *name;
    std::function<std::vector<fake::Step>()> script;
    std::function<int32_t(const uint8_t *managerIp)> call;
    int32_t success;      // result of a run in which no allocation failed
    int32_t failure;      // result when the reply buffer cannot be had
    int32_t list = -1;    // list filled, or -1
    size_t entries = 0;   // entries of the reply that fills it
    bool needsSession = true;
};

class Torture : public ::testing::TestWithParam<Operation> {
protected:
    void SetUp() override {
        ops::UseTestKey();
        fake_platform::Reset();
        base_ = fake_platform::LiveAllocations();
    }
    void TearDown() override {
        ops::DropLists();
        ResetLibraryState();
        fake_platform::Reset();
        EXPECT_EQ(fake_platform::LiveAllocations(), base_);
    }
    size_t base_ = 0;
};

TEST_P(Torture, EachAllocationFailsInTurn) {
    const Operation &op = GetParam();
    bool completed = false;
    for (size_t k = 1; k <= kMaxRuns && !completed; ++k) {
        SCOPED_TRACE("allocation " + std::to_string(k) + " fails");
        // A fresh library and manager for each run, logged in without faults.
        auto manager = std::make_unique<fake::FakeManager>();
        ResetLibraryState();
        fake_platform::Reset();
        if (op.needsSession) {
            ASSERT_NO_FATAL_FAILURE(ops::Login(*manager));
        }
        manager->Script(op.script());
        const size_t before = fake_platform::AllocationCount();
        fake_platform::FailAllocation(k);
        const int32_t result = op.call(manager->address());
        const size_t made = fake_platform::AllocationCount() - before;
        fake_platform::FailAllocation(0);
        completed = made < k;  // the k-th allocation never came: nothing failed

        EXPECT_EQ(gState.ReplyFrame, nullptr);
        if (completed) {
            EXPECT_EQ(result, op.success);
            EXPECT_EQ(MatrixGetLastError(), ERR_SUCCESS);
        } else if (k == 1 || (!op.needsSession && k == 2)) {
            // A reply buffer could not be had: the exchange failed.
            EXPECT_EQ(result, op.failure);
            EXPECT_EQ(MatrixGetLastError(), ERR_NO_REPLY);
        } else {
            // A node could not be had: the entry is left out, still counted.
            ASSERT_GE(op.list, 0) << "only list nodes follow the reply buffer";
            EXPECT_EQ(result, op.success);
            EXPECT_EQ(MatrixGetLastError(), ERR_SUCCESS);
        }
        if (op.list >= 0) {
            std::string expected = AllLetters(op.entries);
            if (!completed) {
                if (k == 1) {
                    expected.clear();
                } else {
                    expected.erase(k - 2, 1);
                }
            }
            EXPECT_EQ(Letters(op.list), expected);
        }
        // Only the nodes of the lists are held once the operation is over.
        const size_t nodes = ops::CountNodes(LIST_USERS) + ops::CountNodes(LIST_SERVERS) +
                             ops::CountNodes(LIST_RIGHTS);
        ops::DropLists();
        EXPECT_EQ(fake_platform::LiveAllocations() - base_, 0u) << nodes << " nodes were held";
    }
    EXPECT_TRUE(completed) << "still allocating after " << kMaxRuns << " runs";
}

fake::Step AckOf(uint8_t operation) { return fake::Reply(fake::Ack(MSG_ACK, operation, 1)); }

INSTANTIATE_TEST_SUITE_P(
    Operations, Torture,
    ::testing::Values(
        Operation{"Login",
                  [] {
                      return std::vector<fake::Step>{
                          fake::Reply(fake::ManagerInfo(1, {6, 0, 0, 5})),
                          fake::Reply(fake::LoginReply(ops::kManagerAddress, ops::kClientAddress, 1))};
                  },
                  [](const uint8_t *ip) { return LoginAdministrator(ip, u"adminpw1", 0); }, 1, 0, -1, 0, false},
        Operation{"Logout",
                  [] { return std::vector<fake::Step>{fake::Reply(fake::Ack(MSG_ADMIN_ACK, ADMIN_ACK_OP_LOGOUT, 1))}; },
                  [](const uint8_t *) { return LogoutAdministrator(); }, 1, 0},
        Operation{"AddUser", [] { return std::vector<fake::Step>{AckOf(ACK_OP_ADD_USER)}; },
                  [](const uint8_t *) { return AddMatrixUser(u"alice", u"secret12"); }, 1, 0},
        Operation{"UpdateUser", [] { return std::vector<fake::Step>{AckOf(ACK_OP_UPDATE_USER)}; },
                  [](const uint8_t *) { return UpdateMatrixUser(u"alice", nullptr, u"secret12"); }, 1, 0},
        Operation{"DeleteUser", [] { return std::vector<fake::Step>{AckOf(ACK_OP_DELETE_USER)}; },
                  [](const uint8_t *) { return DeleteMatrixUser(u"alice"); }, 1, 0},
        Operation{"ClearRights", [] { return std::vector<fake::Step>{AckOf(ACK_OP_CLEAR_RIGHTS)}; },
                  [](const uint8_t *) { return ClearMatrixUserRights(u"alice"); }, 1, 0},
        Operation{"AssignRights",
                  [] {
                      Bytes payload{1};
                      Bytes name = fake::NameField(u"alice");
                      payload.insert(payload.end(), name.begin(), name.end());
                      return std::vector<fake::Step>{fake::Reply(fake::ShortFrame(MSG_RIGHTS_CONTROL, payload))};
                  },
                  [](const uint8_t *) {
                      RightsEntry entries[2] = {{{1, 2, 3, 4, 5, 6, 7, 8}, 1, 0}, {{8, 7, 6, 5, 4, 3, 2, 1}, 2, 0}};
                      return AssignMatrixUserPermissions(u"alice", entries, 2);
                  },
                  1, 0},
        Operation{"UserList",
                  [] { return std::vector<fake::Step>{fake::Reply(fake::LongFrame(MSG_USER_LIST, UserEntries(5)))}; },
                  [](const uint8_t *) { return GetMatrixUserList(); }, 5, -1, LIST_USERS, 5},
        Operation{"ServerList",
                  [] {
                      return std::vector<fake::Step>{fake::Reply(fake::LongFrame(MSG_SERVER_LIST, ServerEntries(4)))};
                  },
                  [](const uint8_t *) { return GetMatrixServerList(); }, 4, -1, LIST_SERVERS, 4},
        Operation{"Rights",
                  [] {
                      Bytes payload = fake::NameField(u"alice");
                      Bytes entries = RightsEntries(4);
                      payload.insert(payload.end(), entries.begin(), entries.end());
                      return std::vector<fake::Step>{fake::Reply(fake::LongFrame(MSG_RIGHTS_TABLE, payload))};
                  },
                  [](const uint8_t *) { return GetMatrixUserRights(u"alice"); }, 4, -1, LIST_RIGHTS, 4}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

}  // namespace
