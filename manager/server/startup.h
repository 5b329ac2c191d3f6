// What `serve` checks before it takes its first connection, each failure in
// words that name the file and what to do: the password key and where it
// comes from, and a store that is the manager's own.
#pragma once

#include <string>

#include "wire/password_block.h"

// The file of the password key that systemd hands the service as a
// credential (LoadCredential=password-key:FILE), in the folder it names in
// CREDENTIALS_DIRECTORY.
constexpr const char CREDENTIALS_DIRECTORY_SETTING[] = "CREDENTIALS_DIRECTORY";
constexpr const char KEY_CREDENTIAL_NAME[] = "password-key";

// Reads the password key into *key from the first source that is set:
// KORVANE_PASSWORD_KEY or KORVANE_PASSWORD_KEY_FILE (exactly one of the two
// may be set), else the credential password-key. A key file, and the
// credential, must be a regular file that only its owner may read. The key's
// text leaves the environment either way. False, with the reason on stderr
// (naming all three sources when none gives a key), when there is no usable
// key.
bool ReadServeKey(PasswordKey *key);

// True when the manager may serve the store at db: it exists, this user may
// read it, and it belongs to the user the manager runs as, as does its
// folder (or root owns the folder). A store another user owns could be
// changed under the manager. False, with the reason and what to do.
bool StoreIsTheManagers(const std::string &db, std::string *error);
