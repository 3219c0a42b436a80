#pragma once

// The failure kinds and the flags as the code spells them, for what pelx and
// the tests print. The operations' names are beside their list, in
// launch/stages.h.

#include "format/metadata_layout.h"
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
