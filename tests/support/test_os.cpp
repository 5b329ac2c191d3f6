// POSIX and Windows forms of the services in test_os.h.
#include "support/test_os.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <vector>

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

// Sockets of this process, from the system's handle table (Wine answers
// GetProcessHandleCount with 0): the handles of this process whose object
// type is that of a socket, found with a probe socket of its own.
size_t OpenHandles() {
    struct Entry {
        ULONG process;
        UCHAR type;
        UCHAR flags;
        USHORT handle;
        PVOID object;
        ACCESS_MASK access;
    };
    struct Table {
        ULONG count;
        Entry entries[1];
    };
    using Query = LONG(WINAPI *)(ULONG, PVOID, ULONG, PULONG);
    constexpr ULONG SYSTEM_HANDLE_INFORMATION = 16;
    static const auto query = reinterpret_cast<Query>(
        reinterpret_cast<void *>(::GetProcAddress(::GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation")));
    if (query == nullptr) {
        ADD_FAILURE() << "no NtQuerySystemInformation";
        return 0;
    }
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        ADD_FAILURE() << "no Winsock";
        return 0;
    }
    const SOCKET probe = ::socket(AF_INET, SOCK_STREAM, 0);
    size_t count = 0;
    bool read = false;
    std::vector<unsigned char> buffer(1 << 20);
    for (int attempt = 0; probe != INVALID_SOCKET && !read && attempt < 6; ++attempt) {
        ULONG length = 0;
        if (query(SYSTEM_HANDLE_INFORMATION, buffer.data(), static_cast<ULONG>(buffer.size()), &length) != 0) {
            buffer.resize(buffer.size() * 2);  // the table did not fit
            continue;
        }
        read = true;
        const auto *table = reinterpret_cast<const Table *>(buffer.data());
        const ULONG self = ::GetCurrentProcessId();
        int socketType = -1;
        for (ULONG i = 0; i < table->count; ++i) {
            const Entry &entry = table->entries[i];
            if (entry.process == self && entry.handle == static_cast<USHORT>(probe)) {
                socketType = entry.type;
            }
        }
        for (ULONG i = 0; i < table->count; ++i) {
            const Entry &entry = table->entries[i];
            count += entry.process == self && entry.type == socketType ? 1 : 0;
        }
        count = count > 0 ? count - 1 : 0;  // less the probe
    }
    if (probe != INVALID_SOCKET) {
        ::closesocket(probe);
    }
    ::WSACleanup();
    EXPECT_TRUE(read) << "cannot read the handle table";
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
