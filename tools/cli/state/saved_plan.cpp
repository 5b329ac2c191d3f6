// Writing and reading a saved plan. Names stand in it in the tool's escaped
// form (as NAME arguments take them), so that every name the manager can
// hold goes through JSON and back unchanged.
#include "state/saved_plan.h"
#include "failure.h"
#include "names/names.h"
#include "output/escape.h"
#include "output/failures.h"
#include "secrets/secrets.h"
#include "system/system.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <set>

namespace cli {

namespace {

// Turns one manager's plan into JSON and back into records, and tells which users differ from what
// a plan read. Writing goes through saved_site_json for each manager and then saved_plan_text,
// which adds the format key and the checksum. Reading goes the other way: read_saved_plan decides
// whether a file is a plan at all and checks the document, then load_saved_site checks one part
// member by member, with a Place carrying the key path for the messages. What the plan read is
// loaded before its changes, since each change is checked against it.
const char *const KIND_NAMES[] = {"delete_user", "add_user", "set_password", "set_rights", "clear_rights"};

const char *const PLAN_HINT = "make the plan again with `korvane diff FILE --out PLAN`, review it, and apply that";

// FNV-1a over the text: enough to tell an edit, no signature.
std::string checksum_of(const std::string &text) {
    // An empty text gives this starting value, cbf29ce484222325. Each byte is mixed in before the
    // multiplication, whose overflow wraps modulo 2^64, as unsigned arithmetic does.
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (const unsigned char byte : text) {
        hash ^= byte;
        hash *= 0x100000001b3ull;
    }
    // Sixteen digits and the closing null; %016llx keeps leading zeros, so the checksum has one
    // fixed length.
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
    return digits;
}

// The text that the checksum covers: the document without its checksum.
std::string covered_text(Json doc) {
    // The document is a copy, so the caller keeps its checksum. Erasing an absent key does
    // nothing, which lets the writer call this before there is one. The reader passes a parsed
    // tree, so the file's line breaks and indentation do not count.
    doc.erase("checksum");
    return dump_json(doc, false);
}

// An empty table becomes [], not null: null is how saved_site_json marks a table that was not
// read.
Json rights_json(const std::vector<korvane::Right> &rights) {
    Json list = Json::array();
    for (const korvane::Right &right : rights)
        list.push_back({{"target", korvane::target_to_hex(right.target)}, {"level", right.level}});
    return list;
}

// Where a fault of the file stands, for its messages.
struct Place {
    // Held by reference, so a Place must not outlive the path it was made with.
    const std::string &path;
    std::string key;

    // Being noreturn, it lets kind_of end without a value, and code after a check can rely on what
    // was checked.
    [[noreturn]] void refuse(const std::string &problem) const {
        fail(EXIT_USAGE, path + ", key " + key + ": " + problem + "; the plan is refused", PLAN_HINT);
    }
    // Each step down gives a new Place and leaves this one as it is: from sites[0], the steps
    // "changes", 2 and "after" name sites[0].changes[2].after.
    Place at(const std::string &member) const { return {path, key + "." + member}; }
    Place at(std::size_t index) const { return {path, key + "[" + std::to_string(index) + "]"}; }
};

// The result refers into object, which must outlive it. A missing member is reported at the place
// of the object that lacks it, and a value that is no object is refused in the same way.
const Json &member(const Json &object, const char *name, const Place &place) {
    if (!object.is_object() || !object.contains(name)) place.refuse("no member \"" + std::string(name) + "\"");
    return object.at(name);
}

std::string text_member(const Json &object, const char *name, const Place &place) {
    const Json &value = member(object, name, place);
    if (!value.is_string()) place.at(name).refuse("a text is needed here");
    return value.get<std::string>();
}

// The limit counts the UTF-16 units of the unescaped name, so the text in the file may be longer.
// A fault in the escapes is caught only to be reported again with the key it stands at.
std::u16string name_of(const Json &value, const Place &place) {
    if (!value.is_string()) place.refuse("a user name is a text");
    std::u16string name;
    try {
        name = unescape_name(value.get<std::string>(), "the user name");
    } catch (const Failure &failure) {
        place.refuse(failure.message);
    }
    if (name.empty() || name.size() > korvane::NAME_MAX_UNITS) place.refuse("no user name of 1 to 15 UTF-16 units");
    return name;
}

std::vector<korvane::Right> rights_of(const Json &value, const Place &place) {
    if (!value.is_array()) place.refuse("a rights table is a list of {target, level}");
    std::vector<korvane::Right> rights;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const Place entry = place.at(i);
        korvane::Right right;
        try {
            right.target = korvane::target_from_hex(text_member(value[i], "target", entry));
        } catch (const korvane::ErrorInfo &error) {
            entry.at("target").refuse(error.context());
        }
        const Json &level = member(value[i], "level", entry);
        // The JSON library does not class a negative or fractional number as unsigned, so either
        // is refused before get would convert it.
        if (!level.is_number_unsigned() || level.get<unsigned>() > korvane::MAX_RIGHTS_LEVEL)
            entry.at("level").refuse("the level must be an integer from 0 to " +
                                     std::to_string(korvane::MAX_RIGHTS_LEVEL));
        right.level = static_cast<std::uint8_t>(level.get<unsigned>());
        rights.push_back(right);
    }
    // Sorted, so that the comparisons of whole tables in check_against_read and changed_since do
    // not depend on the order in the file.
    return sorted_rights(std::move(rights));
}

ChangeKind kind_of(const Json &value, const Place &place) {
    // The index is the value of the ChangeKind, so KIND_NAMES must keep the order of the
    // enumerators: "set_rights" stands at index 3, which is ChangeKind::set_rights. A value that
    // is no text equals none of the names and is refused below.
    for (std::size_t i = 0; i < std::size(KIND_NAMES); ++i)
        if (value == KIND_NAMES[i]) return static_cast<ChangeKind>(i);
    place.refuse("no kind of change");
}

// Gives null when the name is absent. The pointer goes into the vector, so it holds only as long
// as the vector is not changed.
const CurrentUser *read_user(const std::vector<CurrentUser> &read, std::u16string_view name) {
    for (const CurrentUser &user : read)
        if (user.name == name) return &user;
    return nullptr;
}

// A change must follow from what the plan read: a user deleted or given a
// password exists, one added does not, a table's former entries are those read.
void check_against_read(const Change &change, const std::vector<CurrentUser> &read, const Place &place) {
    const CurrentUser *user = read_user(read, change.name);
    const bool exists = user != nullptr;
    if (change.kind == ChangeKind::add_user && exists) place.refuse("adds a user that the plan read as existing");
    if ((change.kind == ChangeKind::delete_user || change.kind == ChangeKind::set_password) && !exists)
        place.refuse("changes a user that the plan did not read");
    if (change.kind == ChangeKind::delete_user || change.kind == ChangeKind::set_rights ||
        change.kind == ChangeKind::clear_rights) {
        // A user that was not read, such as one the same plan adds, counts as having an empty
        // table: its set_rights passes with a before of [] and is refused with even one entry
        // there.
        const std::vector<korvane::Right> none;
        // A table that was not read is empty in memory, so without this test a before of [] would
        // match it as if it had been read.
        if (exists && !user->rights_read) place.refuse("changes a rights table that the plan did not read");
        if (change.before != (exists ? user->rights : none))
            place.refuse("the former rights table is not the one the plan read");
    }
}

}  // namespace

// The shown names, users_after and the state's user entries are not written; load_saved_site works
// them out again from the names and the changes.
Json saved_site_json(const std::string &site, const std::string &manager, const std::string &address,
                     const std::string &state, const std::vector<CurrentUser> &read, const Plan &plan) {
    Json users = Json::array();
    // A table that was not read is written as null, which keeps it apart from one that was read
    // and found empty.
    for (const CurrentUser &user : read)
        users.push_back({{"user", escape_name(user.name)},
                         {"rights", user.rights_read ? rights_json(user.rights) : Json(nullptr)}});
    Json changes = Json::array();
    for (const Change &change : plan.changes) {
        Json doc = {{"change", KIND_NAMES[static_cast<int>(change.kind)]}, {"user", escape_name(change.name)}};
        doc["before"] = rights_json(change.before);
        // A deletion leaves no table behind, so it gets no "after"; load_saved_site demands one
        // for the other kinds.
        if (change.kind != ChangeKind::delete_user) doc["after"] = rights_json(change.after);
        // The path alone goes into the plan, not what the file holds.
        if (change.user != nullptr && !change.user->password_file.empty())
            doc["password_file"] = change.user->password_file;
        changes.push_back(doc);
    }
    Json unlisted = Json::array();
    for (const std::u16string &name : plan.unlisted) unlisted.push_back(escape_name(name));
    // An empty site becomes null, the mark of a plan for one manager; load_saved_site turns it
    // back into an empty text.
    return {{"site", site.empty() ? Json(nullptr) : Json(site)},
            {"manager", manager},
            {"address", address},
            {"state", state},
            {"read", users},
            {"unlisted", unlisted},
            {"unlisted_deleted", plan.unlisted_deleted},
            {"unchanged", plan.unchanged},
            {"changes", changes}};
}

std::string saved_plan_text(const Json &sites) {
    // The format key has to come first: read_saved_plan looks for it right after the opening brace
    // to recognise a plan that was cut short.
    Json doc = {{"korvane_plan", SAVED_PLAN_FORMAT}, {"sites", sites}};
    doc["checksum"] = checksum_of(covered_text(doc));
    return dump_json(doc, true) + "\n";
}

std::optional<Json> read_saved_plan(const std::string &path) {
    // Standard input is left unread, since what is taken from it here would be gone for
    // read_state, which accepts "-" too.
    if (path == "-") return std::nullopt;
    const Secret text = read_text_file(path, "the plan or state file");
    const std::string &whole = text.value();
    const auto start = whole.find_first_not_of(" \t\r\n");
    // A state file is TOML, or JSON whose first key is another.
    if (start == std::string::npos || whole[start] != '{' || whole.find("\"korvane_plan\"") == std::string::npos)
        return std::nullopt;
    // With exceptions off, a syntax fault gives a discarded value instead of a throw.
    Json doc = Json::parse(whole, nullptr, false);
    if (doc.is_discarded()) {
        // A plan starts with its format key; a faulty JSON state file is the state reader's to report.
        const auto key = whole.find_first_not_of(" \t\r\n", start + 1);
        // 14 is the length of the key with its two quotes. A text cut off after {"korvane_plan": 1
        // is refused as a plan, while a broken one that starts with {"users" goes to the state
        // reader, even if the word stands further on.
        if (key == std::string::npos || whole.compare(key, 14, "\"korvane_plan\"") != 0) return std::nullopt;
        fail(EXIT_USAGE, path + ": the plan is cut short or is no JSON; the plan is refused", PLAN_HINT);
    }
    // The search above also finds the word deeper in the tree or inside a value; only a key of the
    // outermost object makes the file a plan.
    if (!doc.is_object() || !doc.contains("korvane_plan")) return std::nullopt;
    // Comes before the checksum, so that a plan of another format is reported as such and not as
    // edited.
    if (doc["korvane_plan"] != SAVED_PLAN_FORMAT)
        fail(EXIT_USAGE,
             path + ": a plan of format " + doc["korvane_plan"].dump() + ", made by another version of korvane; " +
                 "this one reads format " + std::to_string(SAVED_PLAN_FORMAT),
             PLAN_HINT);
    // The order of the tests matters: get throws on a value that is not a text, so the type is
    // tested first.
    if (!doc.contains("checksum") || !doc["checksum"].is_string() ||
        doc["checksum"].get<std::string>() != checksum_of(covered_text(doc)))
        fail(EXIT_USAGE,
             path +
                 ": the plan was changed after diff wrote it (its checksum does not match); "
                 "the plan is refused",
             PLAN_HINT);
    // On a document that is not const, [] adds a missing key as null, so a plan without "sites"
    // fails the is_array test just as one with a value of the wrong type does.
    const Json &sites = doc["sites"];
    if (!sites.is_array() || sites.empty()) fail(EXIT_USAGE, path + ": the plan covers no manager", PLAN_HINT);
    return sites;
}

// Fills the record in the order its checks need: the users read, then the changes checked against
// them, then the pointers from the changes to the users in wanted. Those pointers aim into this
// one record, so a copy of it would still point at the users of the first.
std::unique_ptr<SavedSite> load_saved_site(const Json &part, const std::string &path, std::size_t index) {
    const Place place{path, "sites[" + std::to_string(index) + "]"};
    auto saved = std::make_unique<SavedSite>();
    const Json &site = member(part, "site", place);
    if (!site.is_null() && !site.is_string()) place.at("site").refuse("a site is a text or null");
    saved->site = site.is_string() ? site.get<std::string>() : std::string();
    saved->manager = text_member(part, "manager", place);
    saved->address = text_member(part, "address", place);
    saved->wanted.path = text_member(part, "state", place);
    const Json &read = member(part, "read", place);
    if (!read.is_array()) place.at("read").refuse("a list of users is needed here");
    std::set<std::u16string> seen;
    for (std::size_t i = 0; i < read.size(); ++i) {
        const Place entry = place.at("read").at(i);
        CurrentUser user{name_of(member(read[i], "user", entry), entry.at("user")), {}};
        // A name may stand only once: read_user would find just the first of two entries, and
        // users_after is reckoned from the number of entries.
        if (!seen.insert(user.name).second) entry.refuse("the user stands twice");
        const Json &rights = member(read[i], "rights", entry);
        // null says that the table was not read, [] that it was read and is empty; changed_since
        // compares only tables that were read.
        user.rights_read = !rights.is_null();
        if (user.rights_read) user.rights = rights_of(rights, entry.at("rights"));
        saved->read.push_back(std::move(user));
    }
    const Json &unlisted = member(part, "unlisted", place);
    if (!unlisted.is_array()) place.at("unlisted").refuse("a list of users is needed here");
    for (std::size_t i = 0; i < unlisted.size(); ++i)
        saved->plan.unlisted.push_back(name_of(unlisted[i], place.at("unlisted").at(i)));
    const Json &deleted = member(part, "unlisted_deleted", place);
    const Json &unchanged = member(part, "unchanged", place);
    if (!deleted.is_boolean()) place.at("unlisted_deleted").refuse("true or false is needed here");
    if (!unchanged.is_number_unsigned()) place.at("unchanged").refuse("a count is needed here");
    saved->plan.unlisted_deleted = deleted.get<bool>();
    saved->plan.unchanged = unchanged.get<std::size_t>();

    const Json &changes = member(part, "changes", place);
    if (!changes.is_array()) place.at("changes").refuse("a list of changes is needed here");
    // The users of the changes first, so that the changes can point at them.
    std::vector<Change> list;
    for (std::size_t i = 0; i < changes.size(); ++i) {
        const Place entry = place.at("changes").at(i);
        Change change;
        change.kind = kind_of(member(changes[i], "change", entry), entry.at("change"));
        change.name = name_of(member(changes[i], "user", entry), entry.at("user"));
        change.shown = escape_name(change.name);
        change.before = rights_of(member(changes[i], "before", entry), entry.at("before"));
        if (change.kind != ChangeKind::delete_user)
            change.after = rights_of(member(changes[i], "after", entry), entry.at("after"));
        if (change.kind == ChangeKind::clear_rights && !change.after.empty())
            entry.at("after").refuse("a table cleared holds no entries");
        check_against_read(change, saved->read, entry);
        // One entry a name, made from the first change that needs it: an add_user followed by a
        // set_rights for the same name gives a single DesiredUser, with the rights and password
        // file of the add_user.
        if (change.kind != ChangeKind::delete_user &&
            std::none_of(saved->wanted.users.begin(), saved->wanted.users.end(),
                         [&](const DesiredUser &user) { return user.name == change.name; })) {
            DesiredUser user;
            user.name = change.name;
            user.shown = change.shown;
            user.where = path + ", key " + entry.key;
            user.rights = change.after;
            if (changes[i].contains("password_file"))
                user.password_file = text_member(changes[i], "password_file", entry);
            saved->wanted.users.push_back(std::move(user));
        }
        list.push_back(std::move(change));
    }
    // A second pass, because wanted.users grew during the first, and a growing vector may move its
    // elements and leave earlier pointers dangling. From here on that list must not change size.
    for (Change &change : list) {
        for (const DesiredUser &user : saved->wanted.users)
            if (user.name == change.name) change.user = &user;
        saved->plan.changes.push_back(std::move(change));
    }
    std::size_t adds = 0, deletes = 0;
    for (const Change &change : saved->plan.changes) {
        adds += change.kind == ChangeKind::add_user;
        deletes += change.kind == ChangeKind::delete_user;
    }
    // Each entry of read is a user the manager had, so the size after the run follows by counting:
    // 10 read, 1 deleted and 2 added give 11.
    saved->plan.users_after = saved->read.size() - deletes + adds;
    return saved;
}

// The caller must fill in, in now, the rights of the users whose tables the plan read, sorted as
// sorted_rights does. Tables are compared entry by entry, and one left unread would look empty and
// be reported as changed whenever the saved one has entries.
std::vector<std::string> changed_since(const SavedSite &saved, const std::vector<CurrentUser> &now) {
    std::vector<std::string> changed;
    for (const CurrentUser &before : saved.read) {
        const CurrentUser *after = read_user(now, before.name);
        if (after == nullptr)
            changed.push_back(escape_name(before.name) + " (deleted)");
        else if (before.rights_read && after->rights != before.rights)
            changed.push_back(escape_name(before.name) + " (rights)");
    }
    // The search in the other direction finds users that have appeared since; they are listed
    // after the deleted and altered ones.
    for (const CurrentUser &after : now)
        if (read_user(saved.read, after.name) == nullptr) changed.push_back(escape_name(after.name) + " (added)");
    return changed;
}

}  // namespace cli
