#pragma once

#include "src/common/image_inline.h"
#include "src/common/wide_slice.h"
#include "src/launch/bin_metadata.h"
#include "src/launch/stages.h"
#include "src/platform/windows_services.h"

struct StartupContext {
    WideSlice image_path;
    WideSlice own_command_line;
    HANDLE std_input;
    HANDLE std_output;
    HANDLE std_error;
};

// Inlined like the stages, though stage 1 calls it twice.
PEL_INLINED_IN_IMAGE WideSlice wide_slice_of(const UNICODE_STRING& text);

PEL_INLINED_IN_IMAGE StartupContext read_startup_context();

// The whole run, from the entry point to the end of the process: the seven
// stages of launch/stages.h, in their order.
[[noreturn]] PEL_INLINED_IN_IMAGE void shim_main();

// Marks that `operation` begins, so that a watcher of the run can tell where
// it ended. The image defines it empty and the calls vanish; the scripted
// process records each mark in the run, which is how pelx reads what the
// real sequence did with a file.
void stage_begins(Operation operation);

// Marks what the stage of `operation` handed on to the next: the argument
// tail, the node_modules directory, the decoded bin metadata. Empty in the
// image, as stage_begins is; the scripted process keeps a copy in the run,
// so that pelx reads each result from the run that made it.
void stage_handed_on(Operation operation, WideSlice result);
void stage_handed_on(Operation operation, const BinMetadata& metadata);
// The parts that build_command_line is about to join, so that a watcher
// learns what the child's command line takes also when it does not fit.
void stage_handed_on(Operation operation, const WideSlice* parts, size_t part_count);
