// The command line of the binary. Without arguments the process serves; with any, main hands
// them to runCommand, which runs one operator command (help, version, backup, check, or work on
// the records) against the database the server's settings name, and never serves.
//
// Runs on the main thread alone, before anything else of the process has started.
#pragma once

#include <string_view>
#include <vector>

#include "app/usage.h"

namespace vorlane {

// The version of this build: `git describe` of the checkout it was configured from, else the
// project's version.
std::string_view buildVersion();

// Every command, with its usage line and summary, in the order help lists them.
std::vector<CommandDoc> commandDocs();

// Runs the command in argv[1..argc) and returns the exit status: 0 on success, 1 when the
// command failed (for check: the database is not intact), 2 on wrong usage, after printing a
// usage line on standard error. Requires argc > 1.
int runCommand(int argc, char** argv);

}  // namespace vorlane
