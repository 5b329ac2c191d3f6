// The files the manager writes on its own behalf (its log, the proxy's
// records) and the words that name a file's owner, for the start-up checks
// that say what to do.
#pragma once

#include <sys/types.h>

#include <string>

#include "common/descriptor.h"

// "NAME (uid N)", or "uid N" for a user without a name.
std::string UserText(uid_t uid);

// The folder that holds path: "." for a bare name, "/" for a name in the root.
std::string FolderOf(const std::string &path);

// path opened for appending (close-on-exec), made with mode when it does not
// exist yet. Invalid, with the reason and what to do (which folder or file
// this user may not write, and the command that mends it), when it cannot be
// opened.
Descriptor OpenLogFile(const std::string &path, mode_t mode, std::string *error);
