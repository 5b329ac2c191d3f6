// korvane.exe run as a child of a Windows test program: UTF-16 arguments
// (any units, unpaired surrogates too), an environment of the test's own,
// standard input from a string and both output streams collected by a
// thread each; plus private files and folders of any path length.
#pragma once

#include <windows.h>
#include <sddl.h>

#include "support/command_line.h"

#include <cwchar>
#include <cwctype>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tool_process {

inline std::wstring widen(const std::string &text) {
    if (text.empty()) return {};
    const int units = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(units), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), units);
    return out;
}

inline std::string narrow(const std::wstring &text) {
    if (text.empty()) return {};
    const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                            nullptr, nullptr);
    std::string out(static_cast<std::size_t>(bytes), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), bytes, nullptr,
                          nullptr);
    return out;
}

// An absolute path for the wide calls with no length limit.
inline std::wstring unlimited(const std::string &path) { return L"\\\\?\\" + widen(path); }

// A new file (replacing one there) that only its owner, SYSTEM and the
// Administrators may use, or, with `shared`, one that everyone may read.
inline void write_file(const std::string &path, const std::string &bytes, bool shared = false) {
    const wchar_t *sddl = shared ? L"D:P(A;;FA;;;OW)(A;;FR;;;WD)" : L"D:P(A;;FA;;;OW)(A;;FA;;;SY)(A;;FA;;;BA)";
    SECURITY_ATTRIBUTES security{sizeof security, nullptr, FALSE};
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr))
        security.lpSecurityDescriptor = descriptor;
    HANDLE file = ::CreateFileW(unlimited(path).c_str(), GENERIC_WRITE, 0, &security, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ::LocalFree(descriptor);
    if (file == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot create " + path);
    DWORD written = 0;
    const BOOL ok = ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    ::CloseHandle(file);
    if (!ok || written != bytes.size()) throw std::runtime_error("cannot write " + path);
}

inline std::string read_file(const std::string &path) {
    HANDLE file = ::CreateFileW(unlimited(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return {};
    std::string text;
    char buffer[4096];
    DWORD got = 0;
    while (::ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
    ::CloseHandle(file);
    return text;
}

inline void make_folder(const std::string &path) {
    if (!::CreateDirectoryW(unlimited(path).c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
        throw std::runtime_error("cannot make the folder " + path);
}

// Removes a folder with everything in it (the folders a test makes are at
// most a few levels deep).
inline void remove_tree(const std::wstring &folder, int depth = 0) {
    WIN32_FIND_DATAW entry;
    HANDLE find = ::FindFirstFileW((folder + L"\\*").c_str(), &entry);
    for (BOOL more = find != INVALID_HANDLE_VALUE; more; more = ::FindNextFileW(find, &entry)) {
        const std::wstring name = entry.cFileName;
        if (name == L"." || name == L"..") continue;
        const std::wstring path = folder + L"\\" + name;
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && depth < 32) remove_tree(path, depth + 1);
        else ::DeleteFileW(path.c_str());
    }
    if (find != INVALID_HANDLE_VALUE) ::FindClose(find);
    ::RemoveDirectoryW(folder.c_str());
}

// A folder of the system's temporary folder, removed with what it holds.
class TempDir {
public:
    TempDir() {
        wchar_t base[MAX_PATH + 1];
        const DWORD length = ::GetTempPathW(MAX_PATH + 1, base);
        static int made = 0;
        path_ = narrow(std::wstring(base, length)) + "korvane-tool-" + std::to_string(::GetCurrentProcessId()) + "-" +
                std::to_string(++made);
        make_folder(path_);
    }
    ~TempDir() { remove_tree(unlimited(path_)); }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "\\" + name; }

private:
    std::string path_;
};

using EnvChanges = std::map<std::string, std::optional<std::string>>;

struct Result {
    int exit_code = -1; // -1 when the program had not ended within the limit
    std::string out;
    std::string err;
};

// The test's own environment without its KORVANE_ settings, with `changes`
// made, as the sorted block that CreateProcessW takes.
inline std::wstring environment_block(const EnvChanges &changes) {
    std::map<std::wstring, std::wstring> entries; // by upper-case name, as Windows compares them
    auto key = [](std::wstring name) {
        for (wchar_t &unit : name) unit = static_cast<wchar_t>(::towupper(unit));
        return name;
    };
    LPWCH block = ::GetEnvironmentStringsW();
    for (const wchar_t *entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
        const std::wstring text = entry;
        const std::size_t equals = text.find(L'=', 1);
        const std::wstring name = key(text.substr(0, equals));
        if (equals != std::wstring::npos && name.rfind(L"KORVANE_", 0) != 0) entries[name] = text;
    }
    ::FreeEnvironmentStringsW(block);
    for (const auto &[name, value] : changes) {
        if (value) entries[key(widen(name))] = widen(name + "=" + *value);
        else entries.erase(key(widen(name)));
    }
    std::wstring out;
    for (const auto &[name, text] : entries) out += text + L'\0';
    return out + L'\0';
}

// The path of a program beside this test's own.
inline std::wstring beside_me(const std::wstring &name) {
    wchar_t own[32768];
    const DWORD length = ::GetModuleFileNameW(nullptr, own, 32768);
    std::wstring path(own, length);
    return path.substr(0, path.find_last_of(L"\\/") + 1) + name;
}

// A running korvane.exe whose output threads collect both streams.
class Child {
public:
    Child(const std::vector<std::wstring> &args, const EnvChanges &env, const std::string &input);
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // Waits (at most `limit`) until stdout or stderr holds `text`.
    bool wait_for_output(const std::string &text, std::chrono::seconds limit = std::chrono::seconds(30));
    // Waits (at most `limit`) until it ends, then gives what it printed;
    // ends it at the limit.
    Result wait(std::chrono::seconds limit = std::chrono::seconds(60));

private:
    void collect(HANDLE pipe, std::string Result::*stream);

    PROCESS_INFORMATION process_{};
    std::thread out_thread_, err_thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    Result seen_;
};

inline Child::Child(const std::vector<std::wstring> &args, const EnvChanges &env, const std::string &input) {
    const std::wstring program = beside_me(L"korvane.exe");
    std::wstring command_line = CommandLineWord(program);
    for (const std::wstring &arg : args) command_line += L" " + CommandLineWord(arg);
    std::wstring block = environment_block(env);
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE pipes[3][2]; // [stream][0 read end, 1 write end]
    for (auto &pipe : pipes)
        if (!::CreatePipe(&pipe[0], &pipe[1], &inherit, 1 << 20)) throw std::runtime_error("CreatePipe failed");
    ::SetHandleInformation(pipes[0][1], HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(pipes[1][0], HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(pipes[2][0], HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = pipes[0][0];
    startup.hStdOutput = pipes[1][1];
    startup.hStdError = pipes[2][1];
    const BOOL started = ::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                          CREATE_UNICODE_ENVIRONMENT, block.data(), nullptr, &startup, &process_);
    for (HANDLE theirs : {pipes[0][0], pipes[1][1], pipes[2][1]}) ::CloseHandle(theirs);
    if (!started) {
        for (HANDLE ours : {pipes[0][1], pipes[1][0], pipes[2][0]}) ::CloseHandle(ours);
        throw std::runtime_error("cannot start korvane.exe (error " + std::to_string(::GetLastError()) + ")");
    }
    out_thread_ = std::thread([this, pipe = pipes[1][0]] { collect(pipe, &Result::out); });
    err_thread_ = std::thread([this, pipe = pipes[2][0]] { collect(pipe, &Result::err); });
    // The pipe holds a megabyte: the child reads it whenever it wants.
    DWORD written = 0;
    ::WriteFile(pipes[0][1], input.data(), static_cast<DWORD>(input.size()), &written, nullptr);
    ::CloseHandle(pipes[0][1]);
}

inline Child::~Child() {
    if (process_.hProcess != nullptr) {
        ::TerminateProcess(process_.hProcess, 1);
        ::WaitForSingleObject(process_.hProcess, INFINITE);
    }
    if (out_thread_.joinable()) out_thread_.join();
    if (err_thread_.joinable()) err_thread_.join();
    if (process_.hProcess != nullptr) ::CloseHandle(process_.hProcess);
    if (process_.hThread != nullptr) ::CloseHandle(process_.hThread);
}

inline void Child::collect(HANDLE pipe, std::string Result::*stream) {
    char buffer[4096];
    DWORD got = 0;
    while (::ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        (seen_.*stream).append(buffer, got);
        changed_.notify_all();
    }
    ::CloseHandle(pipe);
}

inline bool Child::wait_for_output(const std::string &text, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
        return seen_.out.find(text) != std::string::npos || seen_.err.find(text) != std::string::npos;
    });
}

inline Result Child::wait(std::chrono::seconds limit) {
    const DWORD waited =
        ::WaitForSingleObject(process_.hProcess, static_cast<DWORD>(std::chrono::milliseconds(limit).count()));
    if (waited != WAIT_OBJECT_0) ::TerminateProcess(process_.hProcess, 1);
    ::WaitForSingleObject(process_.hProcess, INFINITE);
    // The output ends with the process (nobody else holds the pipes' write ends).
    out_thread_.join();
    err_thread_.join();
    DWORD code = 0;
    ::GetExitCodeProcess(process_.hProcess, &code);
    Result result = seen_;
    result.exit_code = waited == WAIT_OBJECT_0 ? static_cast<int>(code) : -1;
    return result;
}

inline Result run(const std::vector<std::wstring> &args, const EnvChanges &env, const std::string &input = {}) {
    Child child(args, env, input);
    return child.wait();
}

inline std::string describe(const Result &r) {
    return "exit " + std::to_string(r.exit_code) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

inline std::size_t count(const std::string &text, const std::string &what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

} // namespace tool_process
