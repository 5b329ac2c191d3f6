// POSIX and Windows forms of the services in test_os.h.
#include "support/test_os.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>

#if defined(_WIN32)
#include <winsock2.h>
#include <windows.h>
#else
#include <cstdlib>
#include <dirent.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace test_os {

namespace {
std::atomic<unsigned> fileCounter{0};
}

std::string WriteTempFile(const std::string &contents) {
    const std::string path = ::testing::TempDir() + "korvane_test_" + std::to_string(ProcessId()) + "_" +
                             std::to_string(fileCounter.fetch_add(1));
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    EXPECT_TRUE(file.good()) << "cannot write " << path;
    return path;
}

void RemoveFile(const std::string &path) { (void)std::remove(path.c_str()); }

#if defined(_WIN32)

// The library reads settings with the wide calls of the process
// environment, which these set directly.
void SetEnv(const char *name, const char *value) { (void)::SetEnvironmentVariableA(name, value); }
void UnsetEnv(const char *name) { (void)::SetEnvironmentVariableA(name, nullptr); }

// Sockets of this process: the handle values that a socket call accepts.
// (Wine answers GetProcessHandleCount with 0, and its list of all the
// system's handles is not safe while other processes come and go.) Handle
// values are multiples of 4 from the lowest free one up; a test process
// holds far fewer than the values scanned.
size_t OpenHandles() {
    constexpr uintptr_t HIGHEST_HANDLE = 0x4000;
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        ADD_FAILURE() << "no Winsock";
        return 0;
    }
    size_t count = 0;
    for (uintptr_t value = 4; value <= HIGHEST_HANDLE; value += 4) {
        int type = 0;
        int size = sizeof type;
        if (::getsockopt(static_cast<SOCKET>(value), SOL_SOCKET, SO_TYPE, reinterpret_cast<char *>(&type), &size) ==
            0) {
            ++count;
        }
    }
    ::WSACleanup();
    return count;
}

uint32_t ProcessId() { return ::GetCurrentProcessId(); }

size_t PageSize() {
    SYSTEM_INFO info;
    ::GetSystemInfo(&info);
    return info.dwPageSize;
}

void *MapPages(size_t bytes) { return ::VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE); }

void UnmapPages(void *base, size_t) { (void)::VirtualFree(base, 0, MEM_RELEASE); }

bool ProtectPages(void *base, size_t bytes, Access access) {
    const DWORD protection =
        access == Access::None ? PAGE_NOACCESS : access == Access::ReadOnly ? PAGE_READONLY : PAGE_READWRITE;
    DWORD previous = 0;
    return ::VirtualProtect(base, bytes, protection, &previous) != 0;
}

#else

void SetEnv(const char *name, const char *value) { (void)::setenv(name, value, 1); }
void UnsetEnv(const char *name) { (void)::unsetenv(name); }

size_t OpenHandles() {
    size_t count = 0;
    DIR *directory = ::opendir("/proc/self/fd");
    if (directory == nullptr) {
        ADD_FAILURE() << "cannot list /proc/self/fd";
        return 0;
    }
    while (::readdir(directory) != nullptr) {
        ++count;
    }
    ::closedir(directory);
    return count;
}

uint32_t ProcessId() { return static_cast<uint32_t>(::getpid()); }

size_t PageSize() { return static_cast<size_t>(::sysconf(_SC_PAGESIZE)); }

void *MapPages(size_t bytes) {
    void *base = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return base == MAP_FAILED ? nullptr : base;
}

void UnmapPages(void *base, size_t bytes) { (void)::munmap(base, bytes); }

bool ProtectPages(void *base, size_t bytes, Access access) {
    const int protection =
        access == Access::None ? PROT_NONE : access == Access::ReadOnly ? PROT_READ : PROT_READ | PROT_WRITE;
    return ::mprotect(base, bytes, protection) == 0;
}

#endif

}  // namespace test_os
