#pragma once

#include <stdint.h>

// The operations of the run in shim_main's order, each with the number of
// its stage (stage 5 reads the file, then decodes it). This list is the one
// place they are written: the enum that stage_begins takes, the stage numbers
// and the names pelx prints are made from it.
#define PEL_STAGE_OPERATIONS(OPERATION) \
    OPERATION(1, read_startup_context)  \
    OPERATION(2, open_bin_metadata)     \
    OPERATION(3, skip_program_name)     \
    OPERATION(4, node_modules_dir_of)   \
    OPERATION(5, read_bin_metadata)     \
    OPERATION(5, decode_bin_metadata)   \
    OPERATION(6, build_command_line)    \
    OPERATION(7, launch_child)

#define PEL_STAGE_OPERATION_ENUMERATOR(stage, name) name,
enum class Operation : uint8_t { PEL_STAGE_OPERATIONS(PEL_STAGE_OPERATION_ENUMERATOR) };
#undef PEL_STAGE_OPERATION_ENUMERATOR

#define PEL_STAGE_OPERATION_STAGE(stage, name) stage,
inline constexpr int operation_stages[] = {PEL_STAGE_OPERATIONS(PEL_STAGE_OPERATION_STAGE)};
#undef PEL_STAGE_OPERATION_STAGE

constexpr int stage_of(Operation operation) {
    return operation_stages[static_cast<int>(operation)];
}

// The operations as the code spells them, for what pelx and the tests print.
#define PEL_STAGE_OPERATION_NAME(stage, name) #name,
inline constexpr const char* operation_names[] = {PEL_STAGE_OPERATIONS(PEL_STAGE_OPERATION_NAME)};
#undef PEL_STAGE_OPERATION_NAME

inline const char* operation_name_of(Operation operation) {
    return operation_names[static_cast<int>(operation)];
}
