// Reading the password key setting. Every copy of the key text is wiped.
#include "core/password_key.h"

#include "platform/platform.h"
#include "support/wipe.h"

namespace {

constexpr size_t KEY_TEXT_CAPACITY = 256;
constexpr size_t PATH_CAPACITY = 4096;

}  // namespace

bool LoadPasswordKey(PasswordKey *key) {
    char text[KEY_TEXT_CAPACITY];
    char path[PATH_CAPACITY];
    const long direct = PlatformReadEnvironment(PASSWORD_KEY_VARIABLE, text, sizeof text);
    const long pathLength = PlatformReadEnvironment(PASSWORD_KEY_FILE_VARIABLE, path, sizeof path);
    const bool directSet = direct != PLATFORM_SETTING_ABSENT;
    const bool fileSet = pathLength != PLATFORM_SETTING_ABSENT;
    bool loaded = false;
    if (directSet && !fileSet) {
        loaded = direct >= 0 && ParsePasswordKey(text, static_cast<size_t>(direct), key);
    } else if (fileSet && !directSet && pathLength > 0) {
        const long held = PlatformReadSmallFile(path, text, sizeof text);
        loaded = held >= 0 && ParsePasswordKey(text, static_cast<size_t>(held), key);
    }
    WipeSecret(text, sizeof text);
    return loaded;
}
