// The inventory of managers and the child processes that run a command on
// each. The administrator's password is read once, here, and reaches each
// child on its standard input (--password-file -), a pipe: never through
// the environment or the command line.
#include "state/inventory.h"
#include "commands/command.h"
#include "commands/table.h"
#include "failure.h"
#include "output/escape.h"
#include "output/failures.h"
#include "output/progress.h"
#include "output/table.h"
#include "secrets/secrets.h"
#include "session/run.h"

#include "session/interrupt.h"
#include "state/confirm.h"
#include "state/passwords.h"
#include "state/saved_plan.h"
#include "state/site_plans.h"
#include "state/state.h"
#include "system/paths.h"
#include "system/system.h"

#define TOML_HEADER_ONLY 1
#include <korvane/cpp/resolve.hpp>
#include <toml++/toml.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>

namespace cli {

namespace {

const char *const INVENTORY_HINT = "an inventory holds one table a site: [NAME] with manager = \"ADDRESS\" and "
                                   "optionally profile, timeout (seconds), state (a state file) and "
                                   "admin_password_file (the site's administrator password)";

std::string text_of(const toml::node &node, const std::string &where) {
    if (const auto *text = node.as_string()) return text->get();
    fail(EXIT_USAGE, where + ": a text in quotes is needed here", INVENTORY_HINT);
}

void check_manager(const std::string &manager, const std::string &where) {
    const std::string hint = "give the manager's IPv4 address as four numbers 0-255, or a host name";
    if (manager.empty()) fail(EXIT_USAGE, where + ": the manager is empty", hint);
    if (manager.find_first_not_of("0123456789.") == std::string::npos) {
        // Digits and dots are parsed, never looked up.
        try {
            (void)korvane::resolve_ipv4(manager);
        } catch (const korvane::ErrorInfo &) {
            fail(EXIT_USAGE, where + ": " + echoed(manager) + " is no IPv4 address", hint);
        }
        return;
    }
    if (manager.size() > 253 ||
        manager.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789.-") !=
            std::string::npos)
        fail(EXIT_USAGE, where + ": " + echoed(manager) + " is neither an IPv4 address nor a host name", hint);
}

Site site_of(const toml::key &key, const toml::node &node, const std::string &shown, const std::string &folder) {
    Site site;
    site.name = std::string(key.str());
    site.where = shown + ", line " + std::to_string(key.source().begin.line) + ", key " + site.name;
    if (site.name.empty() || site.name.front() == '.' ||
        site.name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") !=
            std::string::npos)
        fail(EXIT_USAGE, site.where + ": a site's name is letters, digits, '.', '_' and '-' (it names its files)",
             INVENTORY_HINT);
    const toml::table *table = node.as_table();
    if (table == nullptr) fail(EXIT_USAGE, site.where + ": a site is a table: [NAME]", INVENTORY_HINT);
    for (auto &&[field, value] : *table) {
        const std::string where = shown + ", line " + std::to_string(field.source().begin.line) + ", key " +
                                  site.name + "." + std::string(field.str());
        if (field == "manager") site.manager = text_of(value, where);
        else if (field == "profile") site.profile = text_of(value, where);
        else if (field == "state")
            site.state = paths::from_folder(text_of(value, where), folder);
        else if (field == "admin_password_file") {
            site.admin_password_file = paths::from_folder(text_of(value, where), folder);
            if (site.admin_password_file.empty() || site.admin_password_file == "-")
                fail(EXIT_USAGE, where + ": a site's admin_password_file is a file, not standard input",
                     INVENTORY_HINT);
        } else if (field == "timeout") {
            std::ostringstream seconds;
            if (const auto *integer = value.as_integer()) seconds << integer->get();
            else if (const auto *floating = value.as_floating_point()) seconds << floating->get();
            else fail(EXIT_USAGE, where + ": the time-out is a number of seconds", INVENTORY_HINT);
            site.timeout = seconds.str();
            (void)parse_timeout(site.timeout, where + ": the time-out", EXIT_USAGE);
        } else {
            fail(EXIT_USAGE, where + ": unknown key \"" + std::string(field.str()) + "\"", INVENTORY_HINT);
        }
        if (field == "manager") check_manager(site.manager, where);
        if (field == "profile" && (site.profile.empty() || site.profile.find('/') != std::string::npos))
            fail(EXIT_USAGE, where + ": a profile is a name without '/'", INVENTORY_HINT);
    }
    if (site.manager.empty()) fail(EXIT_USAGE, site.where + ": the site has no manager", INVENTORY_HINT);
    return site;
}

} // namespace

std::vector<Site> read_inventory(const std::string &path) {
    const std::string shown = path == "-" ? std::string("standard input") : path;
    const std::string folder = path == "-" ? std::string() : paths::folder_of(path);
    const Secret text = read_text_file(path, "the inventory");
    toml::table root;
    try {
        root = toml::parse(std::string_view(text.value()), std::string_view(shown));
    } catch (const toml::parse_error &error) {
        fail(EXIT_USAGE,
             shown + ", line " + std::to_string(error.source().begin.line) + ": not TOML: " +
                 std::string(error.description()),
             INVENTORY_HINT);
    }
    std::vector<Site> sites;
    for (auto &&[key, node] : root) sites.push_back(site_of(key, node, shown, folder));
    if (sites.empty()) fail(EXIT_USAGE, shown + " names no site", INVENTORY_HINT);
    // Sites in the order the file gives them, not toml++'s order of keys.
    std::sort(sites.begin(), sites.end(), [&](const Site &a, const Site &b) {
        return root.get(a.name)->source().begin < root.get(b.name)->source().begin;
    });
    return sites;
}

void check_export_folder(const std::string &folder, bool make) {
    const std::string shown = escape(folder.empty() ? std::string(".") : folder, Escape::message);
    const std::string hint = make ? "give --out a folder that exists or can be made; one file a site goes into it"
                                  : "give --out a file in a folder that exists";
    if (make && !sys::make_private_folder(folder) && errno != EEXIST)
        fail(EXIT_USAGE, "cannot make the folder " + shown + ": " + sys::error_text(errno), hint);
    sys::FileInfo info;
    const int fd = sys::open_file(folder.empty() ? std::string(".") : folder, sys::Open::read_no_wait);
    const bool known = fd >= 0 && sys::file_info(fd, folder, info);
    const int error = errno;
    if (fd >= 0) sys::close_file(fd);
    if (!known) fail(EXIT_USAGE, "cannot open the folder " + shown + ": " + sys::error_text(error), hint);
    if (!info.directory) fail(EXIT_USAGE, shown + " is not a folder", hint);
}

namespace {

// A site's administrator password, or why the site cannot run (its own
// password source failed).
struct SitePassword {
    Secret admin;
    std::optional<Failure> refused;
};

// One child: its process, what it has printed so far, and how it ended.
struct Run {
    const Site *site = nullptr;
    sys::Child child; // its process, and what it has printed so far
    std::optional<int> exit_code; // set once it has ended; never set for a site not run
    bool started = false;
};

std::string outcome_text(const Run &run) {
    if (!run.started) return "not run";
    switch (*run.exit_code) {
    case EXIT_OK: return "ok";
    case EXIT_REFUSED: return "refused";
    case EXIT_USAGE: return "usage error";
    case EXIT_NETWORK: return "no reply";
    case EXIT_CONFIG: return "configuration error";
    case EXIT_PENDING: return "changes pending";
    case EXIT_CONFIRM:
        return "confirmation needed";
    default: break;
    }
    if (*run.exit_code == interrupt::exit_code(SIGINT)) return "interrupted (" + interrupt::stop_cause(SIGINT) + ")";
    if (*run.exit_code == interrupt::exit_code(SIGTERM)) return "interrupted (" + interrupt::stop_cause(SIGTERM) + ")";
    return "failed";
}

std::string self_path() {
    std::string path = sys::own_program();
    if (path.empty()) fail(EXIT_OTHER, "cannot find the tool's own program");
    return path;
}

// What every child is given: the settings of this run that the site does
// not set itself, the command, its file and options.
struct ChildPlan {
    std::string program;
    std::vector<std::string> environment; // this process's, with the library's settings as they were given
    const StateOptions *options = nullptr;
    const Flags *flags = nullptr;
    StateFormat format = StateFormat::toml;
    std::string saved_plan;  // apply PLAN: each site applies its own part, PLAN.SITE
};

std::vector<std::string> child_arguments(const ChildPlan &plan, const Site &site) {
    const StateOptions &options = *plan.options;
    const Flags &flags = *plan.flags;
    std::vector<std::string> argv = {plan.program, "--no-prompt", "--password-file", "-", "--manager", site.manager};
    const std::string timeout = !site.timeout.empty() ? site.timeout : flags.timeout;
    if (!timeout.empty()) argv.insert(argv.end(), {"--timeout", timeout});
    if (!site.profile.empty()) argv.insert(argv.end(), {"--profile", site.profile});
    else if (!flags.config.empty()) argv.insert(argv.end(), {"--config", flags.config});
    else if (!flags.profile.empty()) argv.insert(argv.end(), {"--profile", flags.profile});
    const bool json = !flags.output.empty() ? flags.output != "table" : flags.json;
    if (json) argv.insert(argv.end(), {"--output", "json"});
    if (flags.verbose) argv.push_back("--verbose");
    if (flags.keep_going) argv.push_back("--keep-going");
    if (flags.no_header) argv.push_back("--no-header");
    if (options.work == StateWork::rights_who) {
        argv.insert(argv.end(), {"rights", "who", options.target});
        return argv;
    }
    argv.push_back(options.command->name);
    if (options.work == StateWork::export_accounts) {
        argv.insert(argv.end(), {"--out", paths::in_folder(options.out, site.name + state_extension(plan.format)),
                                 "--format", plan.format == StateFormat::json ? "json" : "toml"});
        return argv;
    }
    if (!plan.saved_plan.empty()) {
        argv.push_back(site_file(plan.saved_plan, site));
        if (options.dry_run) argv.push_back("--dry-run");
        if (options.yes) argv.push_back("--yes");
        if (!options.passwords_file.empty()) argv.insert(argv.end(), {"--passwords", options.passwords_file});
        if (!options.generate_file.empty())
            argv.insert(argv.end(), {"--generate-passwords", options.generate_file + "." + site.name});
        return argv;
    }
    argv.push_back(site.state.empty() ? options.file : site.state);
    if (!options.format.empty()) argv.insert(argv.end(), {"--format", options.format});
    if (options.work == StateWork::diff && !options.out.empty())
        argv.insert(argv.end(), {"--quiet", "--out", site_file(options.out, site)});
    if (options.yes) argv.push_back("--yes");
    if (options.prune) argv.push_back("--prune");
    if (options.allow_empty) argv.push_back("--allow-empty");
    if (options.dry_run) argv.push_back("--dry-run");
    if (options.reset_passwords) argv.push_back("--reset-passwords");
    if (!options.passwords_file.empty()) argv.insert(argv.end(), {"--passwords", options.passwords_file});
    if (!options.generate_file.empty())
        argv.insert(argv.end(), {"--generate-passwords", options.generate_file + "." + site.name});
    return argv;
}

// Starts a child in a process group of its own (a signal reaches it once,
// passed on by this process) and writes the password line to its input.
void start(Run &run, const ChildPlan &plan, const SitePassword &password) {
    run.started = true;
    if (password.refused) {
        run.exit_code = password.refused->exit_code;
        run.child.err_text = failure_text(*password.refused);
        return;
    }
    const std::vector<std::string> argv = child_arguments(plan, *run.site);
    Secret line{password.admin.value() + "\n"};
    std::string error;
    if (!sys::start_child(argv, plan.environment, line.value(), run.child, error)) {
        run.exit_code = EXIT_OTHER;
        run.child.err_text = "korvane: error: " + error + "\n";
        return;
    }
    interrupt::add_child(run.child.id);
}

// Waits (without a time limit: each child ends by its own time-outs) until
// one of the running children has printed more or ended.
void wait_some(std::vector<Run *> &running) {
    std::vector<sys::Child *> children;
    for (Run *run : running) children.push_back(&run->child);
    sys::wait_children(children);
    for (Run *run : running)
        if (run->child.out < 0 && run->child.err < 0) {
            run->exit_code = sys::reap_child(run->child);
            interrupt::remove_child(run->child.id);
        }
    std::erase_if(running, [](const Run *run) { return run->exit_code.has_value(); });
}

} // namespace

namespace {

// Runs every site's child, at most `parallel` at once. With `shown`, one
// block a site goes out in the inventory's order, each once its site is done.
void run_sites(std::vector<Run> &runs, const ChildPlan &plan, const std::vector<SitePassword> &passwords, int parallel,
               const Globals *shown);

// One block a site: a header line, then what the child printed.
void print_block(const Run &run, const Globals &globals) {
    if (globals.format != Format::table) return;
    // The site's words come from the inventory file; the child's output is
    // escaped once more, which leaves the child's own escapes as they are.
    std::cout << "== " << escape(run.site->name, Escape::message) << " (" << escape(run.site->manager, Escape::message)
              << "): " << outcome_text(run) << " ==\n"
              << escape_lines(run.child.out_text);
    std::istringstream lines(run.child.err_text);
    for (std::string line; std::getline(lines, line);) std::cout << escape(line, Escape::message) << '\n';
    std::cout << std::flush;
}

Json site_json(const Run &run) {
    Json output = nullptr;
    if (!run.child.out_text.empty()) {
        output = Json::parse(run.child.out_text, nullptr, false);
        if (output.is_discarded()) output = run.child.out_text;
    }
    return {{"site", run.site->name},     {"manager", run.site->manager},
            {"outcome", outcome_text(run)}, {"exit_code", run.exit_code ? Json(*run.exit_code) : Json(nullptr)},
            {"output", output},           {"messages", run.child.err_text}};
}

int print_outcomes(const std::vector<Run> &runs, const Globals &globals, const Command &command, int signal) {
    int code = EXIT_OK;
    std::size_t succeeded = 0, not_run = 0;
    std::vector<std::vector<std::string>> rows;
    Json sites = Json::array();
    for (const Run &run : runs) {
        if (!run.started) ++not_run;
        else if (*run.exit_code == EXIT_OK) ++succeeded;
        else if (code == EXIT_OK) code = *run.exit_code;
        rows.push_back({run.site->name, run.site->manager, outcome_text(run),
                        run.exit_code ? std::to_string(*run.exit_code) : "-"});
        sites.push_back(site_json(run));
        if (globals.format == Format::jsonl) std::cout << dump_json(sites.back(), false) << '\n';
    }
    if (signal != 0) code = interrupt::exit_code(signal);
    const Json summary = {{"sites", runs.size()},
                          {"succeeded", succeeded},
                          {"failed", runs.size() - succeeded - not_run},
                          {"not_run", not_run},
                          {"exit_code", code}};
    if (globals.format == Format::table)
        std::cout << escape_lines(table({"SITE", "MANAGER", "OUTCOME", "EXIT"}, rows, !globals.no_header));
    else if (globals.format == Format::jsonl) std::cout << dump_json({{"summary", summary}}, false) << '\n';
    else
        std::cout << dump_json({{"ok", code == EXIT_OK}, {"command", command.name}, {"sites", sites},
                                {"summary", summary}},
                               true)
                  << '\n';
    std::cout << std::flush;
    if (signal != 0 && !globals.quiet)
        std::fprintf(stderr, "korvane: stopped by %s: %zu sites not run\n", interrupt::stop_cause(signal).c_str(),
                     not_run);
    return code;
}

// The environment of the children: this process's, but the library's settings
// that resolve_settings made from this run's own flags and profile put back
// as they were, since each site resolves its own.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::optional<std::string>>> &given) {
    std::vector<std::string> env;
    for (const std::string &text : sys::environment_entries()) {
        const std::string name = text.substr(0, text.find('='));
        if (std::none_of(given.begin(), given.end(), [&](const auto &setting) { return setting.first == name; }))
            env.push_back(text);
    }
    for (const auto &[name, value] : given)
        if (value) env.push_back(name + "=" + *value);
    return env;
}

// Checks every site's state file (and the password sources) before any
// child starts; true when a site's plan may delete users (--prune, or a
// state file's unlisted = "delete").
bool check_sites(const std::vector<Site> &sites, const StateOptions &options) {
    if (options.work == StateWork::rights_who) return false;
    if (options.work == StateWork::export_accounts) {
        if (options.out.empty()) fail(EXIT_USAGE, "export --managers needs --out DIR, the folder of the sites' files");
        check_export_folder(options.out, true);
        return false;
    }
    bool may_delete = options.prune;
    for (const Site &site : sites) {
        const std::string &file = site.state.empty() ? options.file : site.state;
        if (file.empty())
            fail(EXIT_USAGE, site.where + ": the site has no state file, and no FILE is given",
                 "give a state FILE for every site, or state = \"FILE\" in the site's table");
        if (file == "-") fail(EXIT_USAGE, "a state file on standard input cannot serve many managers");
        may_delete |= read_state(file, state_format(options.format, file)).unlisted == Unlisted::delete_them;
    }
    PasswordSources sources(options.passwords_file, {});
    return may_delete;
}

// The file of a site's own administrator password: the inventory's
// admin_password_file, else its profile's password-file; "" when it names none.
std::string own_password_file(const Site &site) {
    if (!site.admin_password_file.empty()) return site.admin_password_file;
    if (!site.profile.empty()) return profile_password_file(site.profile);
    return {};
}

// Each site's administrator password, before any child starts: its own
// source, else the run's (--password-file, KORVANE_ADMIN_PASSWORD, the
// run's profile or a prompt), read once and only when a site needs it. A
// site whose own source fails is refused alone; a failure of the run's
// source ends the run, as for one manager.
std::vector<SitePassword> read_passwords(const std::vector<Site> &sites, const Globals &globals) {
    std::vector<SitePassword> passwords(sites.size());
    std::optional<Secret> shared;
    for (std::size_t i = 0; i < sites.size(); ++i) {
        SitePassword &password = passwords[i];
        std::string own;
        try {
            own = own_password_file(sites[i]);
            if (!own.empty()) password.admin = read_secret_file(own, "the administrator password");
        } catch (const Failure &failure) {
            password.refused = failure;
            password.refused->message = "site " + sites[i].name + ": " + failure.message;
            continue;
        }
        if (!own.empty()) continue;
        if (!shared) shared.emplace(read_admin_password(globals));
        password.admin = Secret{std::string(shared->value())};
    }
    return passwords;
}

} // namespace

namespace {

// The deletions of each site's apply, asked of the sites by a diff of their
// own (their JSON plans) before any apply starts.
SiteDeletions ask_sites(const std::vector<Site> &sites, const ChildPlan &plan,
                        const std::vector<SitePassword> &passwords) {
    StateOptions diff = *plan.options;
    diff.command = &command_named("diff");
    diff.work = StateWork::diff;
    diff.dry_run = diff.yes = false;
    diff.out.clear();
    Flags json = *plan.flags;
    json.output = "json";
    ChildPlan preview = plan;
    preview.options = &diff;
    preview.flags = &json;
    std::vector<Run> runs(sites.size());
    for (std::size_t i = 0; i < sites.size(); ++i) runs[i].site = &sites[i];
    run_sites(runs, preview, passwords, diff.parallel, nullptr);
    SiteDeletions deletions;
    for (const Run &run : runs) {
        // A site that cannot be read now fails its apply the same way.
        const Json doc = Json::parse(run.child.out_text, nullptr, false);
        if (doc.is_discarded() || !doc.contains("changes") || !doc["changes"].is_array()) continue;
        std::vector<std::string> names;
        for (const Json &change : doc["changes"])
            if (change.value("change", "") == "delete_user")
                names.push_back(escape(change.value("user", ""), Escape::message));
        deletions.add(*run.site, names);
    }
    return deletions;
}

} // namespace

int run_inventory(const StateOptions &given_options, const Flags &flags, Globals &globals) {
    StateOptions options = given_options;
    const std::vector<Site> sites = read_inventory(options.managers);
    const std::optional<Json> parts =
        options.work == StateWork::apply ? read_saved_plan(options.file) : std::optional<Json>();
    std::vector<std::unique_ptr<SavedSite>> saved;
    bool may_delete = false;
    if (parts) {
        saved = saved_parts(*parts, sites, options);
        PasswordSources sources(options.passwords_file, {});
    } else {
        may_delete = check_sites(sites, options);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> given;
    for (const char *name : {VAR_TIMEOUT_MS, VAR_PASSWORD_KEY_FILE, VAR_MANAGER}) {
        const char *value = sys::environment(name);
        given.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
    }
    resolve_settings(flags, globals);
    const std::vector<SitePassword> passwords = read_passwords(sites, globals);
    ChildPlan plan{self_path(),
                   child_environment(given),
                   &options,
                   &flags,
                   state_format(options.format, options.out.empty() ? std::string() : options.out),
                   {}};
    SiteFiles site_plans;
    if (parts) {
        write_site_plans(*parts, sites, options.file, site_plans);
        plan.saved_plan = options.file;
    }
    const interrupt::Guard guard;
    // One question for every site's deletions, before any apply starts.
    if (options.work == StateWork::apply && !options.dry_run && !options.yes && (parts || may_delete)) {
        const SiteDeletions deletions = parts ? planned_deletions(saved, sites) : ask_sites(sites, plan, passwords);
        if (const int signal = interrupt::requested(); signal != 0)
            fail(interrupt::exit_code(signal),
                 "stopped by " + interrupt::stop_cause(signal) + " before any site was changed");
        if (deletions.users > 0) {
            confirm_deletions(deletions.listing, deletions.what, globals);
            options.yes = true;
        }
    }
    std::vector<Run> runs(sites.size());
    for (std::size_t i = 0; i < sites.size(); ++i) runs[i].site = &sites[i];
    run_sites(runs, plan, passwords, options.parallel, &globals);
    if (options.work == StateWork::diff && !options.out.empty() && interrupt::requested() == 0) {
        std::vector<SiteOutcome> outcomes;
        for (const Run &run : runs)
            outcomes.push_back(
                {run.site, run.exit_code && (*run.exit_code == EXIT_OK || *run.exit_code == EXIT_PENDING)});
        gather_plan(outcomes, options.out, globals);
    }
    return print_outcomes(runs, globals, *options.command, interrupt::requested());
}

namespace {

void run_sites(std::vector<Run> &runs, const ChildPlan &plan, const std::vector<SitePassword> &passwords, int parallel,
               const Globals *shown) {
    // The progress line shows while the sites' blocks are shown, not while
    // they are asked for their deletions.
    std::optional<Progress> progress;
    if (shown != nullptr) progress.emplace(*shown, runs.size());
    const auto show = [&](const Run &run) {
        if (shown == nullptr) return;
        progress->clear();
        print_block(run, *shown);
    };
    std::vector<Run *> running;
    std::size_t next = 0, printed = 0;
    while (printed < runs.size()) {
        while (interrupt::requested() == 0 && next < runs.size() &&
               running.size() < static_cast<std::size_t>(parallel)) {
            start(runs[next], plan, passwords[next]);
            if (!runs[next].exit_code) running.push_back(&runs[next]);
            ++next;
        }
        // Blocks go out in the inventory's order, each once its site is done.
        while (printed < runs.size() && (runs[printed].exit_code || (printed >= next && interrupt::requested() != 0)))
            show(runs[printed++]);
        if (progress)
            progress->show(static_cast<std::size_t>(
                std::count_if(runs.begin(), runs.end(), [](const Run &run) { return run.exit_code.has_value(); })));
        if (!running.empty()) wait_some(running);
        else if (next >= runs.size() || interrupt::requested() != 0)
            while (printed < runs.size()) show(runs[printed++]);
    }
    if (progress) progress->clear();
}

} // namespace

} // namespace cli
