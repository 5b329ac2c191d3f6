// The tool's system interface on Windows: wide file calls (with no path
// length limit), the console in UTF-16, ACLs, BCryptGenRandom, CreateProcessW,
// console control handlers, Winsock and IsNormalizedString.
#include "system/system.h"

#include "output/escape.h"

#include "support/command_line.h"
#include "support/wipe.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <aclapi.h>
#include <bcrypt.h>
#include <sddl.h>
#include <shellapi.h>
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <streambuf>

namespace cli::sys {

namespace {

// UTF-8 to UTF-16 and back; false for a text that is not valid in its form.
// A path or value from the command line may hold an unpaired surrogate (its
// three-byte form, as utf8_keeping_surrogates writes it), which comes back
// as the unit it was.
bool widen(const std::string &text, std::wstring &out) {
    return korvane::detail::wtf8_to_units(text, out);
}

bool narrow(const wchar_t *text, std::size_t length, std::string &out) {
    out.clear();
    if (length == 0) return true;
    const int bytes = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, static_cast<int>(length), nullptr, 0,
                                            nullptr, nullptr);
    if (bytes <= 0) return false;
    out.resize(static_cast<std::size_t>(bytes));
    ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, static_cast<int>(length), out.data(), bytes, nullptr,
                          nullptr);
    return true;
}

// A path for the wide calls: as given, or, when it reaches MAX_PATH, its
// full form behind \\?\ so that no length limit applies.
std::wstring wide_path(const std::string &path) {
    std::wstring wide;
    if (!widen(path, wide)) return {};
    if (wide.size() < MAX_PATH - 12 || wide.rfind(L"\\\\?\\", 0) == 0) return wide;
    const DWORD units = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    std::wstring full(units, L'\0');
    const DWORD used = ::GetFullPathNameW(wide.c_str(), units, full.data(), nullptr);
    if (used == 0 || used >= units) return wide;
    full.resize(used);
    if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

int errno_of(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION: return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_DISK_FULL: return ENOSPC;
    default: return EIO;
    }
}

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

// A security descriptor that leaves a new file to its owner, SYSTEM and the
// Administrators.
struct PrivateSecurity {
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    PrivateSecurity() {
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;OW)(A;;FA;;;SY)(A;;FA;;;BA)",
                                                                   SDDL_REVISION_1, &descriptor, nullptr))
            attributes.lpSecurityDescriptor = descriptor;
    }
    ~PrivateSecurity() { ::LocalFree(attributes.lpSecurityDescriptor); }
};

// The descriptor that NoWait marks, whose reads of an empty pipe say EAGAIN.
int no_wait_fd = -1;

} // namespace

bool arguments(int, char **, std::vector<std::string> &words, std::string &problem) {
    int count = 0;
    LPWSTR *wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide == nullptr) {
        problem = "the command line cannot be read";
        return false;
    }
    // An unpaired surrogate becomes its three-byte form, the bytes that
    // Linux would hand over for it: a name holding one is refused as there,
    // and a path holding one still names its file.
    words.clear();
    for (int i = 0; i < count; ++i) {
        static_assert(sizeof(wchar_t) == sizeof(char16_t));
        words.push_back(utf8_keeping_surrogates(
            std::u16string_view(reinterpret_cast<const char16_t *>(wide[i]), std::wcslen(wide[i]))));
    }
    ::LocalFree(wide);
    return true;
}

namespace {

// Standard output or error on a console: UTF-8 turned into UTF-16 and
// written with WriteConsoleW, whole characters at a time.
class ConsoleBuffer : public std::streambuf {
public:
    explicit ConsoleBuffer(HANDLE console) : console_(console) {}

protected:
    int_type overflow(int_type c) override {
        if (c != traits_type::eof()) pending_.push_back(static_cast<char>(c));
        if (c == '\n' || c == traits_type::eof()) flush_pending();
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char *text, std::streamsize count) override {
        pending_.append(text, static_cast<std::size_t>(count));
        flush_pending();
        return count;
    }
    int sync() override {
        flush_pending();
        return 0;
    }

private:
    void flush_pending() {
        // A character cut at the end waits for its other bytes.
        std::size_t whole = pending_.size();
        std::size_t back = 0;
        while (back < 4 && back < whole && (static_cast<unsigned char>(pending_[whole - 1 - back]) & 0xC0) == 0x80)
            ++back;
        if (back < whole && static_cast<unsigned char>(pending_[whole - 1 - back]) >= 0xC0) {
            const unsigned char lead = static_cast<unsigned char>(pending_[whole - 1 - back]);
            const std::size_t needed = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
            if (back < needed) whole -= back + 1;
        }
        const int units = ::MultiByteToWideChar(CP_UTF8, 0, pending_.data(), static_cast<int>(whole), nullptr, 0);
        std::wstring wide(static_cast<std::size_t>(units), L'\0');
        ::MultiByteToWideChar(CP_UTF8, 0, pending_.data(), static_cast<int>(whole), wide.data(), units);
        DWORD written = 0;
        if (!wide.empty()) ::WriteConsoleW(console_, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
        pending_.erase(0, whole);
    }

    HANDLE console_;
    std::string pending_;
};

void to_console(std::ostream &stream, DWORD which) {
    HANDLE handle = ::GetStdHandle(which);
    DWORD mode = 0;
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !::GetConsoleMode(handle, &mode)) return;
    static std::map<DWORD, ConsoleBuffer> buffers;
    stream.rdbuf(&buffers.try_emplace(which, handle).first->second);
}

} // namespace

void prepare_streams() {
    // Lines end in "\n" as on Linux; a redirected stream gets UTF-8 bytes.
    ::_setmode(_fileno(stdin), _O_BINARY);
    ::_setmode(_fileno(stdout), _O_BINARY);
    ::_setmode(_fileno(stderr), _O_BINARY);
    to_console(std::cout, STD_OUTPUT_HANDLE);
    to_console(std::cerr, STD_ERROR_HANDLE);
    // What the C streams write to a console is read as UTF-8 too.
    ::SetConsoleOutputCP(CP_UTF8);
}

namespace {

// A pipe whose reader has gone: a write of no bytes fails with ERROR_NO_DATA
// (or ERROR_BROKEN_PIPE) without sending anything to a reader still there; a
// stream whose last write failed with EPIPE (the C library's form of those) too.
bool pipe_reader_gone(DWORD which, std::FILE *stream) noexcept {
    HANDLE handle = ::GetStdHandle(which);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE || ::GetFileType(handle) != FILE_TYPE_PIPE) return false;
    if (std::ferror(stream) != 0 && errno == EPIPE) return true;
    DWORD wrote = 0;
    if (::WriteFile(handle, "", 0, &wrote, nullptr)) return false;
    const DWORD error = ::GetLastError();
    return error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE;
}

} // namespace

bool output_reader_gone() noexcept {
    return pipe_reader_gone(STD_OUTPUT_HANDLE, stdout) || pipe_reader_gone(STD_ERROR_HANDLE, stderr);
}

int open_file(const std::string &path, Open how) {
    const std::wstring wide = wide_path(path);
    if (wide.empty()) {
        errno = ENOENT;
        return -1;
    }
    DWORD access = GENERIC_READ, disposition = OPEN_EXISTING, open_flags = FILE_FLAG_BACKUP_SEMANTICS;
    int flags = _O_RDONLY;
    PrivateSecurity security;
    SECURITY_ATTRIBUTES *attributes = nullptr;
    switch (how) {
    case Open::read_no_wait: break;
    case Open::create_new_private:
        access = GENERIC_WRITE, disposition = CREATE_NEW, flags = _O_WRONLY, attributes = &security.attributes;
        break;
    case Open::append_private:
        // The link itself is opened, not what it names: file_info calls it "a symbolic link".
        access = FILE_APPEND_DATA, disposition = OPEN_ALWAYS, flags = _O_WRONLY | _O_APPEND,
        attributes = &security.attributes, open_flags |= FILE_FLAG_OPEN_REPARSE_POINT;
        break;
    case Open::create_new:
        access = GENERIC_WRITE, disposition = CREATE_NEW, flags = _O_WRONLY, open_flags |= FILE_FLAG_OPEN_REPARSE_POINT;
        break;
    }
    HANDLE handle = ::CreateFileW(wide.c_str(), access | READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE, attributes,
                                  disposition, FILE_ATTRIBUTE_NORMAL | open_flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = errno_of(::GetLastError());
        return -1;
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), flags | _O_BINARY | _O_NOINHERIT);
    if (fd < 0) ::CloseHandle(handle);
    return fd;
}

int close_file(int fd) { return ::_close(fd); }

long long read_some(int fd, void *buffer, std::size_t length) {
    HANDLE handle = handle_of(fd);
    if (fd == no_wait_fd && ::GetFileType(handle) == FILE_TYPE_PIPE) {
        DWORD available = 0;
        if (!::PeekNamedPipe(handle, nullptr, 0, nullptr, &available, nullptr)) return 0; // the writer has gone
        if (available == 0) {
            errno = EAGAIN;
            return -1;
        }
        length = std::min<std::size_t>(length, available);
    }
    return ::_read(fd, buffer, static_cast<unsigned>(std::min<std::size_t>(length, 1u << 30)));
}

bool write_all(int fd, const void *bytes, std::size_t length) {
    const char *text = static_cast<const char *>(bytes);
    std::size_t done = 0;
    while (done < length) {
        const int now = ::_write(fd, text + done, static_cast<unsigned>(std::min<std::size_t>(length - done, 1u << 30)));
        if (now <= 0) return false;
        done += static_cast<std::size_t>(now);
    }
    return true;
}

bool sync_file(int fd) {
    if (::FlushFileBuffers(handle_of(fd))) return true;
    errno = errno_of(::GetLastError());
    return false;
}

void sync_folder(const std::string &) {} // NTFS keeps a new file's name with its data

bool truncate_file(int fd, unsigned long long size) {
    const errno_t error = ::_chsize_s(fd, static_cast<long long>(size));
    if (error == 0) return true;
    errno = error;
    return false;
}

bool rename_file(const std::string &from, const std::string &to) {
    if (::MoveFileExW(wide_path(from).c_str(), wide_path(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    errno = errno_of(::GetLastError());
    return false;
}

void remove_file(const std::string &path) { ::DeleteFileW(wide_path(path).c_str()); }

bool make_private_folder(const std::string &path) {
    PrivateSecurity security;
    if (::CreateDirectoryW(wide_path(path).c_str(), &security.attributes)) return true;
    errno = errno_of(::GetLastError());
    return false;
}

int standard_input() { return _fileno(stdin); }

bool is_terminal(int fd) {
    DWORD mode = 0;
    return ::GetConsoleMode(handle_of(fd), &mode) != 0;
}

bool shows_colour(int fd) {
#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
    constexpr DWORD ENABLE_VIRTUAL_TERMINAL_PROCESSING = 0x0004;
#endif
    HANDLE handle = handle_of(fd);
    DWORD mode = 0;
    if (::GetConsoleMode(handle, &mode) == 0) return false;
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
           ::SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

bool reader_gone(int fd) noexcept {
    if (fd == 1) return pipe_reader_gone(STD_OUTPUT_HANDLE, stdout);
    if (fd == 2) return pipe_reader_gone(STD_ERROR_HANDLE, stderr);
    return false;
}

namespace {

bool is_well_known(PSID sid, WELL_KNOWN_SID_TYPE type) { return ::IsWellKnownSid(sid, type) != 0; }

// True when the SID is the user this process runs as.
bool is_own_sid(PSID sid) {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    DWORD length = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &length);
    std::vector<unsigned char> buffer(length);
    const bool own = length > 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), length, &length) &&
                     ::EqualSid(reinterpret_cast<TOKEN_USER *>(buffer.data())->User.Sid, sid);
    ::CloseHandle(token);
    return own;
}

// Who a SID is, for messages: DOMAIN\NAME, or its S-1-... form.
std::string sid_name(PSID sid) {
    wchar_t name[256], domain[256];
    DWORD name_length = 256, domain_length = 256;
    SID_NAME_USE use;
    std::string text;
    if (::LookupAccountSidW(nullptr, sid, name, &name_length, domain, &domain_length, &use)) {
        std::wstring whole = domain_length > 0 ? std::wstring(domain) + L"\\" + name : std::wstring(name);
        if (narrow(whole.data(), whole.size(), text)) return text;
    }
    LPWSTR string_sid = nullptr;
    if (::ConvertSidToStringSidW(sid, &string_sid)) {
        narrow(string_sid, std::wcslen(string_sid), text);
        ::LocalFree(string_sid);
    }
    return text;
}

// Walks the file's DACL: who besides its owner, SYSTEM and the
// Administrators is allowed to read it, or to use it at all.
void check_access(const std::string &path, FileInfo &info) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    std::wstring wide = wide_path(path);
    if (::GetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                &owner, nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
        return;
    std::string readers, users;
    bool writers = false;
    if (dacl == nullptr) readers = users = "Everyone";
    for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
        ACE_HEADER *header = nullptr;
        if (!::GetAce(dacl, i, reinterpret_cast<void **>(&header)) || header->AceType != ACCESS_ALLOWED_ACE_TYPE)
            continue;
        auto *ace = reinterpret_cast<ACCESS_ALLOWED_ACE *>(header);
        PSID sid = &ace->SidStart;
        if ((owner != nullptr && ::EqualSid(sid, owner)) || is_well_known(sid, WinLocalSystemSid) ||
            is_well_known(sid, WinBuiltinAdministratorsSid) || is_well_known(sid, WinCreatorOwnerRightsSid))
            continue;
        const ACCESS_MASK mask = ace->Mask;
        const std::string who = sid_name(sid);
        if ((mask & (FILE_READ_DATA | GENERIC_READ | GENERIC_ALL)) != 0)
            readers += (readers.empty() ? "" : ", ") + who;
        if ((mask & (FILE_READ_DATA | FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_EXECUTE | GENERIC_READ |
                     GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL)) != 0)
            users += (users.empty() ? "" : ", ") + who;
        if ((mask & (FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE | GENERIC_ALL | DELETE | WRITE_DAC |
                     WRITE_OWNER)) != 0)
            writers = true;
    }
    if (owner != nullptr) {
        info.owner = sid_name(owner);
        info.owned_by_other = !is_own_sid(owner) && !is_well_known(owner, WinLocalSystemSid) &&
                              !is_well_known(owner, WinBuiltinAdministratorsSid);
    }
    ::LocalFree(descriptor);
    info.others_may_read = !readers.empty();
    info.others_may_use = !users.empty();
    info.others_may_write = writers;
    info.access = users.empty() ? "only its owner may use it" : "its ACL lets " + users + " use it";
}

} // namespace

bool file_info(int fd, const std::string &path, FileInfo &info) {
    HANDLE handle = handle_of(fd);
    const DWORD type = ::GetFileType(handle);
    info.pipe = type == FILE_TYPE_PIPE;
    info.kind = type == FILE_TYPE_PIPE ? "a pipe" : type == FILE_TYPE_CHAR ? "a device" : "a file of another kind";
    if (type == FILE_TYPE_DISK) {
        BY_HANDLE_FILE_INFORMATION about{};
        if (!::GetFileInformationByHandle(handle, &about)) {
            errno = errno_of(::GetLastError());
            return false;
        }
        const bool link = (about.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        info.directory = (about.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        info.regular = !info.directory && !link;
        info.kind = link ? "a symbolic link" : info.directory ? "a directory" : "a regular file";
        info.size = static_cast<unsigned long long>(about.nFileSizeHigh) << 32 | about.nFileSizeLow;
        if (!path.empty() && path != "-") check_access(path, info);
    }
    return true;
}

namespace {

// The account the tool runs as, DOMAIN\NAME, as icacls takes it: "*S-1-..."
// when it has no name; "" when the process's token cannot be read.
std::string own_account() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size);
    std::string account;
    if (size > 0 && ::GetTokenInformation(token, TokenUser, user.data(), size, &size))
        account = sid_name(reinterpret_cast<TOKEN_USER *>(user.data())->User.Sid);
    ::CloseHandle(token);
    return account.rfind("S-1-", 0) == 0 ? "*" + account : account;
}

}  // namespace

// Named, not %USERNAME%: PowerShell would pass that on as it is written.
std::string private_command(const std::string &path, Use use) {
    std::string account = own_account();
    if (account.empty()) account = "%USERDOMAIN%\\%USERNAME%";
    return "icacls \"" + path + "\" /inheritance:r /grant:r \"" + account + (use == Use::append ? ":M" : ":R") + "\"";
}

NoWait::NoWait(int fd) : fd_(fd), saved_(no_wait_fd) { no_wait_fd = fd; }

NoWait::~NoWait() { no_wait_fd = saved_; }

bool wait_readable(int fd, long long ms) {
    HANDLE handle = handle_of(fd);
    if (::GetFileType(handle) != FILE_TYPE_PIPE) return ::WaitForSingleObject(handle, static_cast<DWORD>(ms)) != WAIT_TIMEOUT;
    // An anonymous pipe cannot be waited on: it is looked at every 10 ms.
    const ULONGLONG deadline = ::GetTickCount64() + static_cast<ULONGLONG>(ms);
    for (;;) {
        DWORD available = 0;
        if (!::PeekNamedPipe(handle, nullptr, 0, nullptr, &available, nullptr) || available > 0) return true;
        if (::GetTickCount64() >= deadline) return false;
        ::Sleep(10);
    }
}

std::string profile_folder(std::string &missing) {
    const char *base = environment("APPDATA");
    if (base != nullptr && *base != '\0') return std::string(base) + "\\korvane\\";
    missing = "APPDATA is not set";
    return {};
}

std::string profile_folder_shown() { return "%APPDATA%\\korvane"; }

namespace {

// The UTF-8 copies of the variables asked for, which live as long as the process.
std::map<std::string, std::string> &environment_copies() {
    static std::map<std::string, std::string> copies;
    return copies;
}

} // namespace

const char *environment(const char *name) {
    std::wstring wide;
    if (!widen(name, wide)) return nullptr;
    const DWORD units = ::GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
    if (units == 0) return nullptr;
    std::wstring value(units, L'\0');
    const DWORD used = ::GetEnvironmentVariableW(wide.c_str(), value.data(), units);
    if (used >= units) return nullptr;
    std::string text;
    narrow(value.data(), used, text);
    std::string &copy = environment_copies()[name];
    WipeSecret(copy.data(), copy.size());
    copy = std::move(text);
    return copy.c_str();
}

void set_environment(const char *name, const std::string &value) {
    std::wstring wide_name, wide_value;
    widen(name, wide_name);
    widen(value, wide_value);
    ::SetEnvironmentVariableW(wide_name.c_str(), wide_value.c_str());
    ::_wputenv_s(wide_name.c_str(), wide_value.c_str());
}

void remove_environment(const char *name) {
    auto &copies = environment_copies();
    if (const auto found = copies.find(name); found != copies.end()) {
        WipeSecret(found->second.data(), found->second.size());
        copies.erase(found);
    }
    std::wstring wide_name;
    widen(name, wide_name);
    ::SetEnvironmentVariableW(wide_name.c_str(), nullptr);
    ::_wputenv_s(wide_name.c_str(), L"");
}

std::vector<std::string> environment_entries() {
    std::vector<std::string> entries;
    LPWCH block = ::GetEnvironmentStringsW();
    for (const wchar_t *entry = block; entry != nullptr && *entry != L'\0'; entry += std::wcslen(entry) + 1) {
        std::string text;
        // Entries such as "=C:=C:\" hold the shell's own state.
        if (*entry != L'=' && narrow(entry, std::wcslen(entry), text)) entries.push_back(std::move(text));
    }
    if (block != nullptr) ::FreeEnvironmentStringsW(block);
    return entries;
}

bool random_bytes(void *bytes, std::size_t length) {
    return BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, static_cast<PUCHAR>(bytes), static_cast<ULONG>(length),
                                            BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

std::string error_text(int error) { return std::strerror(error); }

bool is_nfc(const std::string &utf8) {
    std::wstring wide;
    if (!widen(utf8, wide) || wide.empty()) return true;
    ::SetLastError(ERROR_SUCCESS);
    if (::IsNormalizedString(NormalizationC, wide.data(), static_cast<int>(wide.size()))) return true;
    return ::GetLastError() != ERROR_SUCCESS ? true : false;
}

std::string own_program() {
    std::wstring path(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 8; ++attempt) {
        const DWORD used = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (used == 0) return {};
        if (used < path.size()) {
            std::string text;
            narrow(path.data(), used, text);
            return text;
        }
        path.resize(path.size() * 2);
    }
    return {};
}

namespace {

// The test hook of the console, since Wine gives a test program none: with
// KORVANE_TEST_CONSOLE=DIR, what is typed comes from DIR\input (a line a
// prompt), and the prompt and each change of the console's echo are
// written to DIR\log.
struct Console {
    HANDLE in = INVALID_HANDLE_VALUE;
    HANDLE log = INVALID_HANDLE_VALUE;
    DWORD saved = 0;
    bool open() {
        const char *test = environment("KORVANE_TEST_CONSOLE");
        if (test == nullptr) {
            in = ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
            return in != INVALID_HANDLE_VALUE && ::GetConsoleMode(in, &saved);
        }
        const std::string folder = std::string(test) + "\\";
        // One handle for the whole run: each prompt reads the next line.
        static HANDLE typed = ::CreateFileW(wide_path(folder + "input").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                            OPEN_EXISTING, 0, nullptr);
        if (typed != INVALID_HANDLE_VALUE)
            ::DuplicateHandle(::GetCurrentProcess(), typed, ::GetCurrentProcess(), &in, 0, FALSE, DUPLICATE_SAME_ACCESS);
        log = ::CreateFileW(wide_path(folder + "log").c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                            0, nullptr);
        saved = ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT;
        return in != INVALID_HANDLE_VALUE && log != INVALID_HANDLE_VALUE;
    }
    void set_mode(DWORD mode) {
        if (log == INVALID_HANDLE_VALUE) {
            ::SetConsoleMode(in, mode);
            return;
        }
        const char *text = (mode & ENABLE_ECHO_INPUT) != 0 ? "echo on\n" : "echo off\n";
        DWORD written = 0;
        ::WriteFile(log, text, static_cast<DWORD>(std::strlen(text)), &written, nullptr);
    }
    void show(const std::wstring &text) {
        DWORD written = 0;
        if (log == INVALID_HANDLE_VALUE) {
            HANDLE out = ::CreateFileW(L"CONOUT$", GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
            ::WriteConsoleW(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
            ::CloseHandle(out);
            return;
        }
        std::string bytes;
        narrow(text.data(), text.size(), bytes);
        ::WriteFile(log, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    }
    // One line of UTF-16 units, without its end; false when reading failed.
    bool read_line(std::wstring &line) {
        line.clear();
        for (std::size_t i = 0; i < 4096; ++i) {
            wchar_t unit = 0;
            DWORD got = 0;
            bool ok = false;
            if (log == INVALID_HANDLE_VALUE) ok = ::ReadConsoleW(in, &unit, 1, &got, nullptr);
            else {
                char byte = 0;
                ok = ::ReadFile(in, &byte, 1, &got, nullptr);
                unit = static_cast<unsigned char>(byte); // the test types ASCII
            }
            if (!ok) return false;
            if (got == 0 || unit == L'\n') return true;
            if (unit != L'\r') line.push_back(unit);
        }
        return true;
    }
    ~Console() {
        if (in != INVALID_HANDLE_VALUE) ::CloseHandle(in);
        if (log != INVALID_HANDLE_VALUE) ::CloseHandle(log);
    }
};

Console *prompting = nullptr;

// Ctrl-C while echo is off puts the echo back before the tool ends.
BOOL WINAPI restore_console(DWORD) {
    if (prompting != nullptr) prompting->set_mode(prompting->saved);
    return FALSE;
}

} // namespace

Prompted read_hidden_line(const std::string &prompt, std::size_t max, std::string &line, int &error) {
    Console console;
    if (!console.open()) return Prompted::no_console;
    std::wstring wide_prompt;
    widen(prompt, wide_prompt);
    prompting = &console;
    ::SetConsoleCtrlHandler(restore_console, TRUE);
    console.set_mode((console.saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT);
    console.show(wide_prompt);
    std::wstring typed;
    const bool ok = console.read_line(typed);
    console.set_mode(console.saved);
    console.show(L"\r\n");
    ::SetConsoleCtrlHandler(restore_console, FALSE);
    prompting = nullptr;
    const bool converted = narrow(typed.data(), typed.size(), line);
    WipeSecret(typed.data(), typed.size() * sizeof(wchar_t));
    error = ok ? 0 : EIO;
    if (!ok) return Prompted::failed;
    if (!converted) {
        error = EILSEQ;
        return Prompted::failed;
    }
    return line.size() <= max ? Prompted::read : Prompted::too_long;
}

int connect_error(const std::array<std::uint8_t, 4> &address, std::uint16_t port, long long bound_ms) {
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return EIO;
    SOCKET fd = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    int error = 0;
    if (fd == INVALID_SOCKET) error = EIO;
    else {
        u_long no_wait = 1;
        ::ioctlsocket(fd, FIONBIO, &no_wait);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(port);
        std::memcpy(&where.sin_addr.s_addr, address.data(), 4);
        const int connected = ::connect(fd, reinterpret_cast<const sockaddr *>(&where), sizeof where);
        const int connect_failure = connected == 0 ? 0 : ::WSAGetLastError();
        if (connect_failure == WSAEWOULDBLOCK) {
            fd_set writable, failed;
            FD_ZERO(&writable);
            FD_ZERO(&failed);
            FD_SET(fd, &writable);
            FD_SET(fd, &failed);
            timeval bound{static_cast<long>(bound_ms / 1000), static_cast<long>(bound_ms % 1000 * 1000)};
            const int ready = ::select(0, nullptr, &writable, &failed, &bound);
            int socket_error = 0;
            int length = sizeof socket_error;
            if (ready == 0) error = ETIMEDOUT;
            else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&socket_error), &length) == 0)
                error = socket_error;
        } else {
            error = connect_failure;
        }
        ::closesocket(fd);
    }
    ::WSACleanup();
    switch (error) {
    case WSAECONNREFUSED: return ECONNREFUSED;
    case WSAENETUNREACH: return ENETUNREACH;
    case WSAEHOSTUNREACH: return EHOSTUNREACH;
    case WSAETIMEDOUT: return ETIMEDOUT;
    default: return error;
    }
}

namespace {

// A pipe whose one end the child inherits; the other is this process's.
bool make_pipe(HANDLE &ours, HANDLE &theirs, bool theirs_reads) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!::CreatePipe(&read_end, &write_end, &inherit, 0)) return false;
    ours = theirs_reads ? write_end : read_end;
    theirs = theirs_reads ? read_end : write_end;
    ::SetHandleInformation(ours, HANDLE_FLAG_INHERIT, 0);
    return true;
}

} // namespace

bool start_child(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                 const std::string &input, Child &child, std::string &error) {
    std::wstring command_line, block, word;
    for (const std::string &arg : argv) {
        widen(arg, word);
        command_line += (command_line.empty() ? L"" : L" ") + CommandLineWord(word);
    }
    for (const std::string &entry : env) {
        widen(entry, word);
        block += word + L'\0';
    }
    block += L'\0';
    HANDLE in_ours, in_theirs, out_ours, out_theirs, err_ours, err_theirs;
    if (!make_pipe(in_ours, in_theirs, true) || !make_pipe(out_ours, out_theirs, false) ||
        !make_pipe(err_ours, err_theirs, false)) {
        error = "cannot make pipes for a child (error " + std::to_string(::GetLastError()) + ")";
        return false;
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in_theirs;
    startup.hStdOutput = out_theirs;
    startup.hStdError = err_theirs;
    PROCESS_INFORMATION process{};
    std::wstring program;
    widen(argv.front(), program);
    const BOOL started = ::CreateProcessW(wide_path(argv.front()).c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                          CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP, block.data(), nullptr,
                                          &startup, &process);
    const DWORD start_error = ::GetLastError();
    for (HANDLE theirs : {in_theirs, out_theirs, err_theirs}) ::CloseHandle(theirs);
    if (!started) {
        for (HANDLE ours : {in_ours, out_ours, err_ours}) ::CloseHandle(ours);
        error = "cannot start a child process (error " + std::to_string(start_error) + ")";
        return false;
    }
    ::CloseHandle(process.hThread);
    child.id = static_cast<long long>(process.dwProcessId);
    child.handle = reinterpret_cast<long long>(process.hProcess);
    child.out = ::_open_osfhandle(reinterpret_cast<intptr_t>(out_ours), _O_RDONLY | _O_BINARY);
    child.err = ::_open_osfhandle(reinterpret_cast<intptr_t>(err_ours), _O_RDONLY | _O_BINARY);
    DWORD written = 0;
    ::WriteFile(in_ours, input.data(), static_cast<DWORD>(input.size()), &written, nullptr);
    ::CloseHandle(in_ours);
    return true;
}

namespace {

// Reads what is waiting in a child's pipe; closes it at its end. True when
// something came or the stream ended.
bool drain(int &fd, std::string &sink) {
    if (fd < 0) return false;
    DWORD available = 0;
    if (::PeekNamedPipe(handle_of(fd), nullptr, 0, nullptr, &available, nullptr) && available == 0) return false;
    char buffer[8192];
    const int got = available == 0 ? 0 : ::_read(fd, buffer, std::min<unsigned>(sizeof buffer, available));
    if (got > 0) {
        sink.append(buffer, static_cast<std::size_t>(got));
        return true;
    }
    ::_close(fd);
    fd = -1;
    return true;
}

} // namespace

void wait_children(const std::vector<Child *> &children) {
    // Anonymous pipes cannot be waited on: the children's ends are looked at
    // every 20 ms, or as soon as one of them ends.
    std::vector<HANDLE> processes;
    for (const Child *child : children) processes.push_back(reinterpret_cast<HANDLE>(child->handle));
    for (;;) {
        bool moved = false;
        for (Child *child : children) {
            moved = drain(child->out, child->out_text) || moved;
            moved = drain(child->err, child->err_text) || moved;
        }
        if (moved || processes.empty()) return;
        if (::WaitForMultipleObjects(static_cast<DWORD>(processes.size()), processes.data(), FALSE, 20) != WAIT_TIMEOUT)
            continue; // a child ended: its pipes end too
        return;       // the caller looks at interruptions, then waits again
    }
}

int reap_child(Child &child) {
    HANDLE process = reinterpret_cast<HANDLE>(child.handle);
    ::WaitForSingleObject(process, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(process, &code);
    ::CloseHandle(process);
    child.handle = 0;
    return static_cast<int>(code);
}

void interrupt_child(long long id, int) noexcept {
    // Ctrl-Break reaches a group of its own; the child takes it as SIGINT.
    ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(id));
}

namespace {

void (*interruption_handler)(int) = nullptr;

BOOL WINAPI on_control(DWORD event) {
    if (interruption_handler == nullptr) return FALSE;
    interruption_handler(event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? SIGINT : SIGTERM);
    return TRUE;
}

// The test hook of Ctrl-C: with KORVANE_TEST_CTRL_EVENT naming an event,
// each time the test sets it counts as a Ctrl-C at the console.
DWORD WINAPI watch_test_event(void *event) {
    while (::WaitForSingleObject(static_cast<HANDLE>(event), INFINITE) == WAIT_OBJECT_0) on_control(CTRL_C_EVENT);
    return 0;
}

void start_test_hook() {
    static bool started = false;
    const char *name = environment("KORVANE_TEST_CTRL_EVENT");
    if (started || name == nullptr) return;
    std::wstring wide;
    widen(name, wide);
    HANDLE event = ::OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, wide.c_str());
    if (event == nullptr) return;
    started = true;
    if (HANDLE thread = ::CreateThread(nullptr, 0, watch_test_event, event, 0, nullptr)) ::CloseHandle(thread);
}

} // namespace

void catch_interruptions(void (*handler)(int)) {
    interruption_handler = handler;
    ::SetConsoleCtrlHandler(on_control, TRUE);
    start_test_hook();
}

void restore_interruptions() {
    ::SetConsoleCtrlHandler(on_control, FALSE);
    interruption_handler = nullptr;
}

void say_now(const char *text) noexcept {
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), text, static_cast<DWORD>(std::strlen(text)), &written, nullptr);
}

void end_now(int code) noexcept {
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(code));
    ::ExitProcess(static_cast<UINT>(code));
}

} // namespace cli::sys
