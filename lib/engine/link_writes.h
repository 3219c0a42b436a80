#pragma once

// The writes of `pelx link`: each .bin brought in line with its plan, and
// with --prune the shims of commands no package gives removed. The .pelx is
// written before the .exe, so that no shim is seen without its bin metadata,
// and a shim appears whole or not at all: a new NAME.exe is a hard link, or
// a file written under a temporary name and renamed into place, as is a
// NAME.pelx beside a NAME.exe and every file being replaced; only a .pelx
// with no .exe yet is created in place. Nothing is flushed: every file written here
// can be written again by the next run, which repairs whatever a crash left
// (docs/linking.md says what that can be).

#include <cstddef>
#include <functional>
#include <string>

#include "lib/engine/file_access.h"
#include "lib/engine/link_plan.h"

// Settles one planned record of the .bin being written; several threads may
// settle at once, each with a LinkSource of its own.
using SettleRecord = std::function<void(CommandRecord& record, LinkSource* source)>;
// Makes the records of the plan while write_bin writes: on up to `threads`
// threads, it gives each record to `settle` as soon as its name is claimed,
// and leaves it where it is until the plan is whole.
using PlanMaker = std::function<void(size_t threads, const SettleRecord& settle)>;

// Sets the outcome of every planned record of `plan` (linked, changed,
// unchanged, refused where the shim would refuse a file to be written, or
// failed with the reason) and adds a record for each shim pruned; where a
// command's NAME.exe is right, removes the NAME.ps1 another package manager
// wrote for the same target (unless --keep-ps1); with --dry-run it decides
// the same and writes nothing. The request's image is the one every
// NAME.exe is to hold. With `make_plan`, the records are made meanwhile,
// and each is written as soon as it is planned: the reads of the plan and
// the writes go on together.
void write_bin(const LinkRequest& request, BinPlan& plan, const PlanMaker& make_plan = {});

// The inverse of placing the command `name` in `directory`: its NAME.exe
// and then its NAME.pelx removed, where NAME.exe is a shim as a link knows
// one (or, with replace_foreign, any regular file), a running image renamed
// aside as a prune does; a NAME.pelx stays unless its NAME.exe goes too.
// The one record is pruned, absent where `directory` holds no NAME.exe,
// conflict where NAME.exe is no shim, refused where no command can have the
// name, or failed with the reason; with dry_run it decides the same and
// removes nothing. What an earlier run left (is_stale_name) is removed as a
// link does. The request's image is the one a shim placed with other options
// holds, beside those pelx carries (empty for none).
BinPlan remove_command(const LinkRequest& request, const std::filesystem::path& directory,
                       const std::string& name);
