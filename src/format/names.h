#pragma once

// The failure kinds, the flags and the operations of the run's stages as the
// code spells them, for what pelx and the tests print.

#include "format/bin_flags.h"
#include "launch/stages.h"
#include "report/failure.h"

#define PEL_FAILURE_KIND_NAME(name, message) #name,
inline constexpr const char* kind_names[] = {PEL_FAILURE_KINDS(PEL_FAILURE_KIND_NAME)};
#undef PEL_FAILURE_KIND_NAME

inline const char* kind_name_of(FailureCode code) { return kind_names[static_cast<int>(code)]; }

struct FlagName {
    BinFlags bit;
    const char* name;
};

#define PEL_BIN_FLAG_NAME(name, bit) {bit, #name},
inline constexpr FlagName flag_names[] = {PEL_BIN_FLAGS(PEL_BIN_FLAG_NAME)};
#undef PEL_BIN_FLAG_NAME

#define PEL_STAGE_OPERATION_NAME(stage, name) #name,
inline constexpr const char* operation_names[] = {PEL_STAGE_OPERATIONS(PEL_STAGE_OPERATION_NAME)};
#undef PEL_STAGE_OPERATION_NAME

inline const char* operation_name_of(Operation operation) {
    return operation_names[static_cast<int>(operation)];
}
