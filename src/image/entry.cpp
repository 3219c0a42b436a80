// The process entry point of the image: no run-time start-up runs before it,
// it takes nothing from its caller and never regains control.

#include "src/launch/run_sequence.h"
#include "src/report/error_output.h"

extern "C" [[noreturn]] void shim_entry() { shim_main(); }

// No one watches the image's run; with link-time optimization the marks
// cost nothing.
void stage_begins(Operation) {}
void stage_handed_on(Operation, WideSlice) {}
void stage_handed_on(Operation, const BinMetadata&) {}
void stage_handed_on(Operation, const WideSlice*, size_t) {}
void failure_begins(const Failure&) {}
