// A decoding proxy inside the test process, in front of a manager: its
// listener on a loopback address of its own (support/test_net.h), its records in a
// temporary file, its loop on a thread of its own.
#pragma once

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "manager_harness.h"
#include "proxy/proxy.h"

namespace proxy_test {

class RunningProxy {
public:
    ~RunningProxy() { Stop(); }

    // Starts a proxy to upstream on an address of the tests' range of its
    // own; one that a program without leases bound first is passed over.
    // The records go to records when given (the caller's to close after
    // Stop), else to a temporary file.
    bool Start(const std::array<uint8_t, 4> &upstream, ProxyOptions options = {}, std::FILE *records = nullptr) {
        std::memcpy(options.upstream, upstream.data(), 4);
        records_ = records != nullptr ? records : std::tmpfile();
        for (uint32_t attempt = 0; attempt < 20 && records_ != nullptr; ++attempt) {
            lease_ = test_net::TakeAddress();
            ip_ = lease_.ip();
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

    // The records of every frame and event the proxy has seen so far (its
    // writer is waited for while the proxy runs).
    std::vector<nlohmann::json> Records() const {
        WaitForWriter();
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
        WaitForWriter();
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
    void WaitForWriter() const {
        if (thread_.joinable()) {
            EXPECT_TRUE(proxy_->WaitForRecords(std::chrono::seconds(10))) << "the records' writer is stuck";
        }
    }

    std::unique_ptr<Proxy> proxy_;
    std::thread thread_;
    std::FILE *records_ = nullptr;
    test_net::Lease lease_;
    std::array<uint8_t, 4> ip_{};
    int code_ = -1;
};

}  // namespace proxy_test
