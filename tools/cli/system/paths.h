// The tool's rules for paths: which are absolute, a path's folder, a path
// taken from a file's own folder, and a folder's file. Pure text work, with
// the platform's rules as a parameter, so that both sets are tested on any
// system; NATIVE is the set the tool runs with.
//   posix:   '/' separates; a path starting with '/' is absolute.
//   windows: '\' and '/' both separate; a path starting with either (a UNC
//            path such as \\server\share, or the current drive's root) or
//            with a drive letter ("C:\keys", "C:keys") is taken as it is.
#pragma once

#include <string>

namespace cli::paths {

enum class Rules { posix, windows };

#ifdef _WIN32
inline constexpr Rules NATIVE = Rules::windows;
#else
inline constexpr Rules NATIVE = Rules::posix;
#endif

// The separator the platform writes: '/' or '\'.
char separator(Rules rules);
// True when the path does not start from a folder a file gives it: absolute,
// or (on Windows) rooted on a drive or a server.
bool is_absolute(const std::string &path, Rules rules = NATIVE);
// The path's folder, ending in its separator ("" when the path has none).
std::string folder_of(const std::string &path, Rules rules = NATIVE);
// A path that a file names, from that file's folder (folder_of the file)
// when it is relative; the joined part in the platform's form (on Windows
// its '/' written '\'). An empty path stays as it is.
std::string from_folder(const std::string &path, const std::string &folder, Rules rules = NATIVE);
// The file `name` in `folder`, with one separator between them.
std::string in_folder(const std::string &folder, const std::string &name, Rules rules = NATIVE);
// True when a name names a file of one folder and no other place: no
// separator, no drive, not "." or "..".
bool is_plain_file_name(const std::string &name, Rules rules = NATIVE);

}  // namespace cli::paths
