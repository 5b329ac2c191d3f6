// The files the manager reads and writes for its operator (password files,
// its log, the proxy's records, a backup's copy), opened so that none can
// make it wait or write where it should not, and the words that name a
// file's owner and kind, for the start-up checks that say what to do.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "common/descriptor.h"

// "NAME (uid N)", or "uid N" for a user without a name.
std::string UserText(uid_t uid);

// The folder that holds path: "." for a bare name, "/" for a name in the root.
std::string FolderOf(const std::string &path);

// The first line (without its line end) of the file at path, into line,
// which holds it and nothing else the file held (the caller wipes it when it
// is a secret). The file is opened without waiting for a FIFO's writer and
// must be a regular file of at most limit bytes. False with the reason,
// naming the file and its kind ("is a FIFO", "is longer than 4096 bytes").
bool ReadFirstLine(const std::string &path, const std::string &what, size_t limit, std::string *line,
                   std::string *error);

// path opened for appending (close-on-exec), made with mode when it does not
// exist yet. An existing file must be a regular file, reached through no
// symbolic link, and loses the permissions of its group and others that
// mode does not give. Invalid, with the reason and what to do (which folder
// or file this user may not write, and the command that mends it), when it
// cannot be opened.
Descriptor OpenLogFile(const std::string &path, mode_t mode, std::string *error);

// A new file at path with mode, where nothing stands yet (not even a
// symbolic link). Invalid, with the reason, when it cannot be made.
Descriptor CreateNewFile(const std::string &path, mode_t mode, std::string *error);
