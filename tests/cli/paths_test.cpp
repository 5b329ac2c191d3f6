// The tool's path rules (tools/cli/system/paths.h) for both platforms, on
// any system: which paths are absolute, a file's folder, a path a file names
// taken from that folder, a folder's file, and plain profile names.
#include "system/paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using cli::paths::Rules;

const char *rules_name(Rules rules) {
    return rules == Rules::windows ? "windows" : "posix";
}

// One path as a file names it, read by a file whose folder is `folder`.
struct Case {
    Rules rules;
    std::string file;      // the file that names the path
    std::string path;      // the path it names
    bool absolute;         // is_absolute(path)
    std::string resolved;  // from_folder(path, folder_of(file))
};

const std::vector<Case> &cases() {
    static const std::vector<Case> table = {
        // Linux: '/' alone separates, and alone makes a path absolute.
        {Rules::posix, "inv/rel.toml", "north-state.toml", false, "inv/north-state.toml"},
        {Rules::posix, "/srv/inv/rel.toml", "sub/north.toml", false, "/srv/inv/sub/north.toml"},
        {Rules::posix, "/srv/inv/rel.toml", "/etc/north.toml", true, "/etc/north.toml"},
        {Rules::posix, "rel.toml", "north.toml", false, "north.toml"},
        {Rules::posix, "inv\\rel.toml", "north.toml", false, "north.toml"},
        {Rules::posix, "/srv/inv/rel.toml", "C:\\keys\\a.pw", false, "/srv/inv/C:\\keys\\a.pw"},
        {Rules::posix, "/srv/inv/rel.toml", "", false, ""},
        // Windows: '\' and '/' both separate; the joined part takes '\'.
        {Rules::windows, "C:\\work\\inv\\rel.toml", "north-state.toml", false, "C:\\work\\inv\\north-state.toml"},
        {Rules::windows, "C:\\work\\inv\\rel.toml", "states/north.toml", false, "C:\\work\\inv\\states\\north.toml"},
        {Rules::windows, "C:/work/inv/rel.toml", "north.toml", false, "C:/work/inv/north.toml"},
        {Rules::windows, "inv/sub\\rel.toml", "north.toml", false, "inv/sub\\north.toml"},
        {Rules::windows, "rel.toml", "states\\north.toml", false, "states\\north.toml"},
        // A drive letter, a share or a root: taken as they are.
        {Rules::windows, "C:\\work\\inv\\rel.toml", "D:\\states\\north.toml", true, "D:\\states\\north.toml"},
        {Rules::windows, "C:\\work\\inv\\rel.toml", "d:/states/north.toml", true, "d:/states/north.toml"},
        {Rules::windows, "C:\\work\\inv\\rel.toml", "D:north.toml", true, "D:north.toml"},
        {Rules::windows, "C:\\work\\inv\\rel.toml", "\\\\vault\\keys\\a.pw", true, "\\\\vault\\keys\\a.pw"},
        {Rules::windows, "\\\\vault\\inv\\rel.toml", "a.pw", false, "\\\\vault\\inv\\a.pw"},
        {Rules::windows, "C:\\work\\inv\\rel.toml", "//vault/keys/a.pw", true, "//vault/keys/a.pw"},
        {Rules::windows, "C:\\work\\inv\\rel.toml", "\\keys\\a.pw", true, "\\keys\\a.pw"},
        // A file in a drive's current folder names paths from that folder.
        {Rules::windows, "C:rel.toml", "north.toml", false, "C:north.toml"},
        // Not a drive: a digit, or a second letter before the colon.
        {Rules::windows, "C:\\inv\\rel.toml", "1:north.toml", false, "C:\\inv\\1:north.toml"},
        {Rules::windows, "C:\\inv\\rel.toml", "ab:north.toml", false, "C:\\inv\\ab:north.toml"},
        {Rules::windows, "C:\\inv\\rel.toml", "", false, ""},
    };
    return table;
}

TEST(PathRules, APathANamedFileGivesIsTakenFromThatFilesFolder) {
    for (const Case &c : cases()) {
        SCOPED_TRACE(std::string(rules_name(c.rules)) + ": " + c.file + " names " + c.path);
        EXPECT_EQ(cli::paths::is_absolute(c.path, c.rules), c.absolute);
        EXPECT_EQ(cli::paths::from_folder(c.path, cli::paths::folder_of(c.file, c.rules), c.rules), c.resolved);
    }
}

TEST(PathRules, TheFolderOfAPathEndsInItsSeparator) {
    struct FolderCase {
        Rules rules;
        std::string path;
        std::string folder;
    };
    const std::vector<FolderCase> folders = {
        {Rules::posix, "/srv/inv/rel.toml", "/srv/inv/"},
        {Rules::posix, "rel.toml", ""},
        {Rules::posix, "/rel.toml", "/"},
        {Rules::posix, "a\\b", ""},
        {Rules::windows, "C:\\inv\\rel.toml", "C:\\inv\\"},
        {Rules::windows, "C:\\inv/sub/rel.toml", "C:\\inv/sub/"},
        {Rules::windows, "C:rel.toml", "C:"},
        {Rules::windows, "\\\\vault\\share\\a", "\\\\vault\\share\\"},
        {Rules::windows, "rel.toml", ""},
    };
    for (const FolderCase &c : folders) {
        SCOPED_TRACE(std::string(rules_name(c.rules)) + ": " + c.path);
        EXPECT_EQ(cli::paths::folder_of(c.path, c.rules), c.folder);
    }
}

// export --managers --out DIR: one file a site in DIR, written with one
// separator of the platform's own, whether DIR ends in one or not.
TEST(PathRules, AFolderFileHasOneSeparatorOfThePlatformsForm) {
    struct FileCase {
        Rules rules;
        std::string folder;
        std::string file;
    };
    const std::vector<FileCase> files = {
        {Rules::posix, "out", "out/north.toml"},
        {Rules::posix, "out/", "out/north.toml"},
        {Rules::posix, "/", "/north.toml"},
        {Rules::windows, "C:\\out", "C:\\out\\north.toml"},
        {Rules::windows, "C:\\out\\", "C:\\out\\north.toml"},
        {Rules::windows, "C:/out/", "C:/out/north.toml"},
        {Rules::windows, "C:", "C:north.toml"},
        {Rules::windows, "\\\\vault\\out", "\\\\vault\\out\\north.toml"},
    };
    for (const FileCase &c : files) {
        SCOPED_TRACE(std::string(rules_name(c.rules)) + ": " + c.folder);
        EXPECT_EQ(cli::paths::in_folder(c.folder, "north.toml", c.rules), c.file);
    }
}

TEST(PathRules, AProfileNameNamesAFileOfTheProfileFolderAlone) {
    struct NameCase {
        std::string name;
        bool posix;
        bool windows;
    };
    const std::vector<NameCase> names = {
        {"lab", true, true},    {"lab.2", true, true}, {"a/b", false, false}, {"a\\b", true, false},
        {"C:lab", true, false}, {".", false, false},   {"..", false, false},  {"..lab", true, true},
    };
    for (const NameCase &c : names) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cli::paths::is_plain_file_name(c.name, Rules::posix), c.posix);
        EXPECT_EQ(cli::paths::is_plain_file_name(c.name, Rules::windows), c.windows);
    }
}

}  // namespace
