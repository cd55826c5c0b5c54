// qelctl's commands, one routine each, grouped by the family they show.
#pragma once

#include <vector>

#include "cli.h"
#include "object_directory.h"

namespace qelctl {

// Shared heap (heap_commands.cpp).
int RunHeapList(Context &context);
int RunHeapPublish(Context &context);
int RunHeapCat(Context &context);
int RunHeapFollow(Context &context);
int RunHeapStat(Context &context);

// Sync elements (lock_commands.cpp).
int RunLock(Context &context);
int RunLocks(Context &context);

// Administration (admin_commands.cpp).
int RunAdminServe(Context &context);
int RunAdminList(Context &context);
int RunAdminCat(Context &context);

// File information and OS version (info_commands.cpp).
int RunStat(Context &context);
int RunOs(Context &context);

// Shared by the list commands (heap list, admin list): lists the namespaces the options select
// (every one that could not be listed is reported, and *exit_code is then kExitFailure) and finds
// their control sections. false when the command is done: a usage error, or --all, which prints
// every control section with its kind.
bool ListControlSections(const Context &context, std::vector<NamespaceListing> *listings,
                         std::vector<ControlSection> *sections, int *exit_code);
// --all: every control section with its kind, as a table or JSON.
void PrintControlSections(const std::vector<NamespaceListing> &listings,
                          const std::vector<ControlSection> &sections, bool json_output);

// Every command, in the order the overall help lists them.
const std::vector<Command> &Commands();

}  // namespace qelctl
