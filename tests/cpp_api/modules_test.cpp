// The one live Session of a process is one for the whole process, also when
// two shared objects built with -fvisibility=hidden each compile the C++ API
// and open a Session: the second is refused while the first is open. With
// g++ that holds even for modules loaded with RTLD_LOCAL (the guard is a
// unique symbol that the dynamic linker merges); with clang++ where the
// modules share one symbol scope (RTLD_GLOBAL), as docs/integration.md says.
#include <korvane/korvane.hpp>

#include "cli/harness.h"

#include <dlfcn.h>

#include <string>

namespace {

// One copy of module.cpp, loaded.
class Module {
public:
    Module(const char *path, int mode) : handle_(::dlopen(path, RTLD_NOW | mode)) {
        if (handle_ == nullptr) throw std::runtime_error(std::string("dlopen: ") + ::dlerror());
        open_ = reinterpret_cast<int (*)(const char *, const char *)>(::dlsym(handle_, "module_open"));
        close_ = reinterpret_cast<void (*)()>(::dlsym(handle_, "module_close"));
        category_ = reinterpret_cast<const void *(*)()>(::dlsym(handle_, "module_category"));
        if (open_ == nullptr || close_ == nullptr || category_ == nullptr)
            throw std::runtime_error("the module lacks its functions");
    }
    Module(const Module &) = delete;
    Module &operator=(const Module &) = delete;
    ~Module() {
        close_();
        ::dlclose(handle_);
    }
    int open(const harness::Manager &manager) const {
        return open_(manager.address().c_str(), manager.admin_password().c_str());
    }
    void close() const { close_(); }
    void *handle() const { return handle_; }
    const void *category() const { return category_(); }

private:
    void *handle_;
    int (*open_)(const char *, const char *) = nullptr;
    void (*close_)() = nullptr;
    const void *(*category_)() = nullptr;
};

class SessionGuardAcrossModules : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        manager_ = new harness::Manager({});
        ::unsetenv("KORVANE_PASSWORD_KEY");
        ::setenv("KORVANE_PASSWORD_KEY_FILE", manager_->key_file().c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete manager_;
        manager_ = nullptr;
    }
    static harness::Manager *manager_;
};

harness::Manager *SessionGuardAcrossModules::manager_ = nullptr;

// Two modules of one compiler loaded as the test's case says; the first
// one's Session refuses the second's until it closes. This program opens no
// Session itself, so the guard is the modules' alone (a program that does,
// and exports its symbols, holds the one they all bind to).
void second_refused_while_first_open(const char *first_path, const char *second_path, int mode,
                                     const harness::Manager &manager) {
    const Module first(first_path, mode);
    const Module second(second_path, mode);
    ASSERT_NE(first.handle(), second.handle());
    // Codes from the two compare equal: one error category.
    EXPECT_EQ(first.category(), second.category());
    ASSERT_EQ(first.open(manager), 0);
    EXPECT_EQ(second.open(manager), korvane::API_ERR_SESSION_IN_USE);
    first.close();
    EXPECT_EQ(second.open(manager), 0);
    EXPECT_EQ(first.open(manager), korvane::API_ERR_SESSION_IN_USE);
    second.close();
}

TEST_F(SessionGuardAcrossModules, GccModulesLoadedLocallyShareOneGuard) {
    second_refused_while_first_open(KORVANE_GCC_MODULE_A, KORVANE_GCC_MODULE_B, RTLD_LOCAL, *manager_);
}

TEST_F(SessionGuardAcrossModules, GccModulesLoadedGloballyShareOneGuard) {
    second_refused_while_first_open(KORVANE_GCC_MODULE_A, KORVANE_GCC_MODULE_B, RTLD_GLOBAL, *manager_);
}

TEST_F(SessionGuardAcrossModules, ClangModulesLoadedGloballyShareOneGuard) {
    second_refused_while_first_open(KORVANE_CLANG_MODULE_A, KORVANE_CLANG_MODULE_B, RTLD_GLOBAL, *manager_);
}

}  // namespace
