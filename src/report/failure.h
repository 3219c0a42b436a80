#pragma once

#include <stdint.h>

#include "common/wide_slice.h"

// Every way the shim can fail to start its child. The numbers fix only the
// order; every kind exits with 255.
enum class FailureCode : uint8_t {
    node_modules_dir_not_found = 0,
    metadata_open_failed = 1,
    metadata_read_failed = 2,
    metadata_not_found = 3,
    create_process_failed = 4,
    metadata_invalid = 5,
    metadata_out_of_bounds = 6,
    executable_not_found = 7,
    interpreter_not_found = 8,
    runtime_not_installed = 9,
    elevation_required = 10,
    unsafe_cmd_argument = 11,
};

constexpr int failure_code_count = 12;

struct Failure {
    FailureCode code;
    // The interpreter that was not found; read only for interpreter_not_found.
    WideSlice interpreter_name;
};
