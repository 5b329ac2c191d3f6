// The few operating-system services that the test suites need, in one form
// for POSIX and Windows: environment settings, temporary files, the count of
// open handles, the process id and pages with chosen protections.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace test_os {

void SetEnv(const char *name, const char *value);
void UnsetEnv(const char *name);

// Writes contents to a new file in the test's temporary folder; returns its path.
std::string WriteTempFile(const std::string &contents);
void RemoveFile(const std::string &path);

// Descriptors that the process holds open (POSIX), or its sockets (Windows).
size_t OpenHandles();

uint32_t ProcessId();

size_t PageSize();
// Reserves and commits whole pages, readable and writable; null on failure.
void *MapPages(size_t bytes);
void UnmapPages(void *base, size_t bytes);
enum class Access { None, ReadOnly, ReadWrite };
bool ProtectPages(void *base, size_t bytes, Access access);

}  // namespace test_os
