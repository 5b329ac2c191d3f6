// Memory that ends right before an inaccessible page: reading or writing one
// byte past its end faults, with or without a sanitizer, so a test can show
// that a routine stays inside the bytes it was given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <sys/mman.h>
#include <unistd.h>

class GuardedBytes {
public:
    explicit GuardedBytes(size_t size) : size_(size) {
        page_ = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        span_ = (size + page_ - 1) / page_ * page_ + page_;
        void *base = ::mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) {
            throw std::runtime_error("mmap failed");
        }
        base_ = static_cast<uint8_t *>(base);
        if (::mprotect(base_ + span_ - page_, page_, PROT_NONE) != 0) {
            ::munmap(base_, span_);
            throw std::runtime_error("mprotect failed");
        }
        data_ = base_ + span_ - page_ - size;
    }
    ~GuardedBytes() { ::munmap(base_, span_); }
    GuardedBytes(const GuardedBytes &) = delete;
    GuardedBytes &operator=(const GuardedBytes &) = delete;

    uint8_t *data() { return data_; }
    size_t size() const { return size_; }
    // The bytes as UTF-16 units; the size must be even.
    char16_t *units() { return reinterpret_cast<char16_t *>(data_); }

private:
    size_t size_;
    size_t page_ = 0;
    size_t span_ = 0;
    uint8_t *base_ = nullptr;
    uint8_t *data_ = nullptr;
};

// n units of value, with no terminator, ending at a guard page.
struct GuardedUnits {
    GuardedUnits(size_t n, char16_t value) : bytes(n * 2) {
        for (size_t i = 0; i < n; ++i) {
            std::memcpy(bytes.data() + 2 * i, &value, sizeof value);
        }
    }
    char16_t *get() { return bytes.units(); }
    GuardedBytes bytes;
};
