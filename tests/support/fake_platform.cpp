// The fault-injecting replacement of the platform layer's start-up, heap and
// version groups. It behaves like the real groups until a test asks for a
// fault: start-up refused or granting another version, shut-down failing, the
// k-th allocation failing, the FileVersion text missing or different.
#include "support/fake_platform.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/platform.h"

namespace {

constexpr char DEFAULT_FILE_VERSION[] = "1.0(5)";
constexpr size_t FILE_VERSION_ROOM = 64;

std::atomic<bool> failStartup{false};
std::atomic<uint16_t> grantedVersion{PLATFORM_SOCKET_VERSION};
std::atomic<bool> failCleanup{false};
std::atomic<int32_t> outstandingStartups{0};
std::atomic<size_t> cleanupCalls{0};

std::atomic<size_t> allocationCountdown{0};  // 0: no allocation fails
std::atomic<size_t> allocationCount{0};
std::atomic<size_t> liveAllocations{0};

std::mutex versionMutex;
bool failVersionResource = false;
char fileVersion[FILE_VERSION_ROOM] = "1.0(5)";

}  // namespace

namespace fake_platform {

void Reset() {
    failStartup = false;
    grantedVersion = PLATFORM_SOCKET_VERSION;
    failCleanup = false;
    outstandingStartups = 0;
    cleanupCalls = 0;
    allocationCountdown = 0;
    allocationCount = 0;
    // liveAllocations is the state of the heap, not a counter of events: it
    // is kept, so that blocks made before a Reset are still counted when
    // they are released.
    std::lock_guard<std::mutex> lock(versionMutex);
    failVersionResource = false;
    std::memcpy(fileVersion, DEFAULT_FILE_VERSION, sizeof DEFAULT_FILE_VERSION);
}

void FailStartup(bool fail) { failStartup = fail; }
void GrantVersion(uint16_t version) { grantedVersion = version; }
void FailCleanup(bool fail) { failCleanup = fail; }
void FailAllocation(size_t k) { allocationCountdown = k; }

void FailVersionResource(bool fail) {
    std::lock_guard<std::mutex> lock(versionMutex);
    failVersionResource = fail;
}

void SetFileVersion(const char *text) {
    std::lock_guard<std::mutex> lock(versionMutex);
    std::strncpy(fileVersion, text, FILE_VERSION_ROOM - 1);
    fileVersion[FILE_VERSION_ROOM - 1] = '\0';
}

int32_t OutstandingStartups() { return outstandingStartups; }
size_t CleanupCalls() { return cleanupCalls; }
size_t AllocationCount() { return allocationCount; }
size_t LiveAllocations() { return liveAllocations; }

}  // namespace fake_platform

int32_t PlatformStartup(uint16_t requested, uint16_t *granted) {
    (void)requested;
    if (failStartup) {
        return 1;
    }
    // A start-up that grants another version still succeeded: the caller
    // owes it one shut-down.
    *granted = grantedVersion;
    ++outstandingStartups;
    return 0;
}

int32_t PlatformCleanup() {
    ++cleanupCalls;
    if (failCleanup) {
        return PLATFORM_SOCKET_ERROR;
    }
    int32_t current = outstandingStartups.load();
    while (current > 0) {
        if (outstandingStartups.compare_exchange_weak(current, current - 1)) {
            return 0;
        }
    }
    return PLATFORM_SOCKET_ERROR;
}

void *PlatformAllocate(size_t size) {
    ++allocationCount;
    size_t left = allocationCountdown.load();
    while (left > 0) {
        if (allocationCountdown.compare_exchange_weak(left, left - 1)) {
            if (left == 1) {
                return nullptr;
            }
            break;
        }
    }
    void *block = std::malloc(size == 0 ? 1 : size);
    if (block != nullptr) {
        ++liveAllocations;
    }
    return block;
}

void PlatformRelease(void *block) {
    if (block != nullptr) {
        --liveAllocations;
        std::free(block);
    }
}

bool PlatformReadFileVersion(char *out, size_t capacity) {
    std::lock_guard<std::mutex> lock(versionMutex);
    if (failVersionResource) {
        return false;
    }
    size_t length = std::strlen(fileVersion);
    if (length + 1 > capacity) {
        return false;
    }
    std::memcpy(out, fileVersion, length + 1);
    return true;
}
