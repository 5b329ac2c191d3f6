// Memory that ends right before an inaccessible page: reading or writing one
// byte past its end faults, with or without a sanitizer, so a test can show
// that a routine stays inside the bytes it was given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "support/test_os.h"

class GuardedBytes {
public:
    explicit GuardedBytes(size_t size) : size_(size) {
        page_ = test_os::PageSize();
        span_ = (size + page_ - 1) / page_ * page_ + page_;
        base_ = static_cast<uint8_t *>(test_os::MapPages(span_));
        if (base_ == nullptr) {
            throw std::runtime_error("cannot map pages");
        }
        if (!test_os::ProtectPages(base_ + span_ - page_, page_, test_os::Access::None)) {
            test_os::UnmapPages(base_, span_);
            throw std::runtime_error("cannot protect the guard page");
        }
        data_ = base_ + span_ - page_ - size;
    }
    ~GuardedBytes() { test_os::UnmapPages(base_, span_); }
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
