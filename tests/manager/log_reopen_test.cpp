// The manager's log file reopened (as on SIGHUP) while threads write lines,
// as logrotate does it: renamed away, then reopened. A program of its own,
// since the log is the process's.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "manager_harness.h"

namespace {

constexpr int kThreads = 8;
constexpr int kLinesPerThread = 3000;
constexpr int kRotations = 40;
// Long enough that a line takes many bytes of a batched write.
const std::string kPadding(200, 'p');

TEST(ManagerLogFile, ReopenedWhileThreadsWriteLosesAndSplitsNoLine) {
    mgr::TempDir dir;
    const std::string log = dir.File("manager.log");
    std::string error;
    ASSERT_TRUE(LogToFile(log, &error)) << error;
    LogBegin(kThreads * kLinesPerThread + 2 * kRotations + 16);  // room for every line: none is dropped

    std::atomic<int> running{kThreads};
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([t, &running] {
            for (int i = 0; i < kLinesPerThread; ++i) {
                LogLine("thread=%d line=%d %s end", t, i, kPadding.c_str());
            }
            running.fetch_sub(1);
        });
    }
    std::vector<std::string> files;
    for (int r = 0; r < kRotations; ++r) {
        const std::string rotated = log + "." + std::to_string(r);
        if (std::rename(log.c_str(), rotated.c_str()) == 0) files.push_back(rotated);
        LogHangUp();
        std::this_thread::yield();
    }
    for (std::thread &writer : writers) writer.join();
    LogEnd(std::chrono::seconds(20));
    files.push_back(log);
    EXPECT_EQ(running.load(), 0);
    EXPECT_EQ(LogDroppedLines(), 0u);

    // Every line once, whole, in one of the files.
    std::map<std::pair<int, int>, int> seen;
    size_t reopened = 0;
    for (const std::string &file : files) {
        std::ifstream in(file);
        std::string line;
        while (std::getline(in, line)) {
            if (line.find("reopened the log file " + log) != std::string::npos) {
                ++reopened;
                continue;
            }
            int t = -1;
            int i = -1;
            char rest[512] = {};
            const size_t at = line.find("thread=");
            ASSERT_NE(at, std::string::npos) << file << ": " << line;
            ASSERT_EQ(std::sscanf(line.c_str() + at, "thread=%d line=%d %511s", &t, &i, rest), 3) << line;
            EXPECT_EQ(rest, kPadding) << line;
            EXPECT_EQ(line.substr(line.size() - 4), " end") << line;
            ++seen[{t, i}];
        }
    }
    EXPECT_EQ(reopened, static_cast<size_t>(kRotations));
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLinesPerThread));
    for (const auto &[key, count] : seen) {
        ASSERT_EQ(count, 1) << "thread " << key.first << " line " << key.second;
    }
    // Every rotation left a file behind.
    EXPECT_EQ(files.size(), static_cast<size_t>(kRotations + 1));
}

}  // namespace
