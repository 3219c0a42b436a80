#pragma once

#include <stdint.h>

#include "src/common/wide_slice.h"

// Every way the shim can fail to start its child, with the message its report
// shows, in the order of their numbers; every kind exits with 255. This list
// is the one place the kinds are written: the enum, the messages and their
// lengths (report/failure_report.h) and the names pelx and the tests print
// (kind_names, below) are made from it. interpreter_not_found has no fixed
// message; its report is composed around the interpreter's name.
#define PEL_FAILURE_KINDS(KIND)                                          \
    KIND(node_modules_dir_not_found, "could not find node_modules path") \
    KIND(metadata_open_failed, "could not open bin metadata file")       \
    KIND(metadata_read_failed, "could not read bin metadata")            \
    KIND(metadata_not_found, "could not find bin metadata file")         \
    KIND(create_process_failed, "could not create process")              \
    KIND(metadata_invalid, "bin metadata is corrupt (validate)")         \
    KIND(metadata_out_of_bounds, "bin metadata is corrupt (bounds)")     \
    KIND(executable_not_found, "bin executable does not exist on disk")  \
    KIND(interpreter_not_found, "")                                      \
    KIND(runtime_not_installed, "pel is not installed in %PATH%")        \
    KIND(elevation_required, "process requires elevation")               \
    KIND(unsafe_cmd_argument,                                            \
         "cannot pass an argument containing % & | < > ^ to a .cmd or .bat file")

#define PEL_FAILURE_KIND_ENUMERATOR(name, message) name,
enum class FailureCode : uint8_t { PEL_FAILURE_KINDS(PEL_FAILURE_KIND_ENUMERATOR) };
#undef PEL_FAILURE_KIND_ENUMERATOR

#define PEL_FAILURE_KIND_ONE(name, message) +1
constexpr int failure_code_count = 0 PEL_FAILURE_KINDS(PEL_FAILURE_KIND_ONE);
#undef PEL_FAILURE_KIND_ONE

// The kinds as the code spells them, for what pelx and the tests print.
#define PEL_FAILURE_KIND_NAME(name, message) #name,
inline constexpr const char* kind_names[] = {PEL_FAILURE_KINDS(PEL_FAILURE_KIND_NAME)};
#undef PEL_FAILURE_KIND_NAME

inline const char* kind_name_of(FailureCode code) { return kind_names[static_cast<int>(code)]; }

struct Failure {
    FailureCode code;
    // The interpreter that was not found; read only for interpreter_not_found.
    WideSlice interpreter_name;
};
