#pragma once

// The writes of `pelx link`: each .bin brought in line with its plan, and
// with --prune the shims of commands no package gives removed. A free name is
// created in place, the .pelx before the .exe, so that no shim is seen
// without its bin metadata; only a file being replaced goes through a
// temporary name and a rename. Nothing is flushed: every file written here
// can be written again by the next run, which repairs whatever a crash left
// (docs/linking.md says what that can be).

#include <cstddef>
#include <functional>
#include <string>

#include "engine/file_access.h"
#include "engine/link_plan.h"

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
// the same and writes nothing. `image` is the shim image every NAME.exe is
// to hold. With `make_plan`, the records are made meanwhile, and each is
// written as soon as it is planned: the reads of the plan and the writes
// go on together.
void write_bin(const LinkOptions& options, const std::string& image, BinPlan& plan,
               const PlanMaker& make_plan = {});
