// The path rules of paths.h, one function a rule.
#include "system/paths.h"

#include <algorithm>

namespace cli::paths {

namespace {

bool is_separator(char c, Rules rules) {
    return c == '/' || (rules == Rules::windows && c == '\\');
}

bool has_drive(const std::string &path) {
    const unsigned char letter = path.empty() ? 0 : static_cast<unsigned char>(path[0]);
    return path.size() >= 2 && path[1] == ':' && ((letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z'));
}

// The platform's form: on Windows every '/' written '\'.
std::string native_form(std::string path, Rules rules) {
    if (rules == Rules::windows) std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

}  // namespace

char separator(Rules rules) {
    return rules == Rules::windows ? '\\' : '/';
}

bool is_absolute(const std::string &path, Rules rules) {
    if (path.empty()) return false;
    if (is_separator(path.front(), rules)) return true;
    return rules == Rules::windows && has_drive(path);
}

std::string folder_of(const std::string &path, Rules rules) {
    for (std::size_t end = path.size(); end > 0; --end)
        if (is_separator(path[end - 1], rules)) return path.substr(0, end);
    // "C:name" is the file name in the drive's current folder, which "C:" names.
    if (rules == Rules::windows && has_drive(path)) return path.substr(0, 2);
    return {};
}

std::string from_folder(const std::string &path, const std::string &folder, Rules rules) {
    if (path.empty() || is_absolute(path, rules) || folder.empty()) return path;
    return folder + native_form(path, rules);
}

std::string in_folder(const std::string &folder, const std::string &name, Rules rules) {
    // A folder that ends in its separator, or a drive alone ("C:"), takes the name as it is.
    const bool drive_alone = rules == Rules::windows && folder.size() == 2 && has_drive(folder);
    if (folder.empty() || is_separator(folder.back(), rules) || drive_alone) return folder + name;
    return folder + separator(rules) + name;
}

bool is_plain_file_name(const std::string &name, Rules rules) {
    if (name == "." || name == "..") return false;
    const char *forbidden = rules == Rules::windows ? "/\\:" : "/";
    return name.find_first_of(forbidden) == std::string::npos;
}

}  // namespace cli::paths
