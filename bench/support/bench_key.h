// A password key made for one benchmark or test run: random, set in the
// process's environment where the library reads its key setting.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <random>

namespace bench {

inline void SetRandomPasswordKey() {
    std::random_device source;
    char text[49];
    for (int i = 0; i < 24; ++i) {
        std::snprintf(text + 2 * i, 3, "%02x", static_cast<unsigned>(source() & 0xFF));
    }
    ::unsetenv("KORVANE_PASSWORD_KEY_FILE");
    ::setenv("KORVANE_PASSWORD_KEY", text, 1);
}

}  // namespace bench
