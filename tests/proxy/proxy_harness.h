// A decoding proxy inside the test process, in front of a manager: its
// listener on a loopback address of its own (127.72.x.y), its records in a
// temporary file, its loop on a thread of its own.
#pragma once

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "manager_harness.h"
#include "proxy/proxy.h"

namespace proxy_test {

// 127.72.y.z for this process: y and z from the pid and a counter, so that
// suites run side by side keep apart.
inline std::array<uint8_t, 4> ProxyAddress(uint32_t attempt) {
    static uint32_t counter = 0;
    const uint32_t mix = (static_cast<uint32_t>(::getpid()) * 2654435761u + (counter++ + attempt) * 40503u) % (200u * 254u);
    return {127, 72, static_cast<uint8_t>(20 + mix / 254u), static_cast<uint8_t>(1 + mix % 254u)};
}

class RunningProxy {
public:
    ~RunningProxy() { Stop(); }

    // Starts a proxy to upstream on a fresh address.
    bool Start(const std::array<uint8_t, 4> &upstream, ProxyOptions options = {}) {
        std::memcpy(options.upstream, upstream.data(), 4);
        records_ = std::tmpfile();
        for (uint32_t attempt = 0; attempt < 200 && records_ != nullptr; ++attempt) {
            ip_ = ProxyAddress(attempt);
            std::memcpy(options.listen, ip_.data(), 4);
            proxy_ = std::make_unique<Proxy>();
            const int error = proxy_->Listen(options);
            if (error == 0) {
                thread_ = std::thread([this] { code_ = proxy_->Run(records_); });
                return true;
            }
            if (error != EADDRINUSE) return false;
        }
        return false;
    }

    // Stops the proxy and waits for it. Returns Run's code.
    int Stop() {
        if (thread_.joinable()) {
            proxy_->Stop();
            thread_.join();
        }
        return code_;
    }

    // The records written so far (call after Stop, or after a quiet moment:
    // the proxy flushes after each batch of events).
    std::vector<nlohmann::json> Records() const {
        std::vector<nlohmann::json> records;
        std::fflush(records_);
        std::rewind(records_);
        char line[1 << 16];
        for (int i = 0; i < 100000 && std::fgets(line, sizeof line, records_) != nullptr; ++i) {
            records.push_back(nlohmann::json::parse(line));
        }
        std::fseek(records_, 0, SEEK_END);
        return records;
    }
    std::string Text() const {
        std::string text;
        std::fflush(records_);
        std::rewind(records_);
        char chunk[4096];
        size_t got = 0;
        while ((got = std::fread(chunk, 1, sizeof chunk, records_)) > 0) text.append(chunk, got);
        return text;
    }

    const Proxy &proxy() const { return *proxy_; }
    const uint8_t *ip() const { return ip_.data(); }
    const std::array<uint8_t, 4> &address() const { return ip_; }

private:
    std::unique_ptr<Proxy> proxy_;
    std::thread thread_;
    std::FILE *records_ = nullptr;
    std::array<uint8_t, 4> ip_{};
    int code_ = -1;
};

}  // namespace proxy_test
