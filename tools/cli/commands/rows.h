// The functions that the rows of the command table name, one group a file
// of commands/.
#pragma once

#include "commands/command.h"

#include <string>
#include <vector>

namespace cli {

// The commands that run as operations in one session (operations.cpp).
int run_operations(const Invocation &run);
std::vector<Operation> prepare_one(const Request &request, Origin &origin);

// users.cpp
void users_add_options(CLI::App &command, Request &request, bool in_batch);
void users_rename_options(CLI::App &command, Request &request, bool in_batch);
void users_passwd_options(CLI::App &command, Request &request, bool in_batch);
void users_delete_options(CLI::App &command, Request &request, bool in_batch);
std::vector<Operation> users_add_prepare(const Request &request, Origin &origin);
std::vector<Operation> users_rename_prepare(const Request &request, Origin &origin);
std::vector<Operation> users_passwd_prepare(const Request &request, Origin &origin);
std::vector<Operation> users_delete_prepare(const Request &request, Origin &origin);
void users_list_perform(const SessionLink &link, korvane::Session &session, Operation &operation, Output &out);
void users_add_perform(const SessionLink &link, korvane::Session &session, Operation &operation, Output &out);
void users_rename_perform(const SessionLink &link, korvane::Session &session, Operation &operation, Output &out);
void users_passwd_perform(const SessionLink &link, korvane::Session &session, Operation &operation, Output &out);
void users_delete_perform(const SessionLink &link, korvane::Session &session, Operation &operation, Output &out);
std::string users_check(const std::string &shown);

// rights.cpp
void rights_name_options(CLI::App &command, Request &request, bool in_batch);
void rights_set_options(CLI::App &command, Request &request, bool in_batch);
std::vector<Operation> rights_name_prepare(const Request &request, Origin &origin);
std::vector<Operation> rights_set_prepare(const Request &request, Origin &origin);
void rights_show_perform(const SessionLink &link, korvane::Session &session, Operation &operation, Output &out);
void rights_set_perform(const SessionLink &link, korvane::Session &session, Operation &operation, Output &out);
void rights_clear_perform(const SessionLink &link, korvane::Session &session, Operation &operation, Output &out);
std::string rights_check(const std::string &shown);
void rights_who_options(CLI::App &command, Request &request, bool in_batch);
std::vector<Operation> rights_who_prepare(const Request &request, Origin &origin);
void rights_who_perform(const SessionLink &link, korvane::Session &session, Operation &operation, Output &out);
int rights_who_run(const Invocation &run);

// servers.cpp
void servers_list_perform(const SessionLink &link, korvane::Session &session, Operation &operation, Output &out);

// version.cpp
void version_perform(const SessionLink &link, korvane::Session &session, Operation &operation, Output &out);
void version_without_manager(const Operation &operation, Reporter &reporter, const Globals &globals);

// key.cpp
void key_new_options(CLI::App &command, Request &request, bool in_batch);
int key_new_run(const Invocation &run);
int key_check_run(const Invocation &run);

// state.cpp: export, diff and apply
void export_options(CLI::App &command, Request &request, bool in_batch);
void diff_options(CLI::App &command, Request &request, bool in_batch);
void apply_options(CLI::App &command, Request &request, bool in_batch);
int export_run(const Invocation &run);
int diff_run(const Invocation &run);
int apply_run(const Invocation &run);

// batch.cpp
void batch_options(CLI::App &command, Request &request, bool in_batch);
int batch_run(const Invocation &run);

// help.cpp
void help_options(CLI::App &command, Request &request, bool in_batch);
int help_run(const Invocation &run);

} // namespace cli
