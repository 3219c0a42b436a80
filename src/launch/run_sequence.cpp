#include "src/launch/run_sequence.h"

#include "src/launch/bin_metadata.h"
#include "src/launch/child_process.h"
#include "src/launch/command_line.h"

WideSlice wide_slice_of(const UNICODE_STRING& text) {
    // Length counts bytes: 10 bytes give 5 units, and an odd last byte is dropped.
    size_t count = text.Length / 2;
    // A null buffer is accepted only with no units, since later stages read through the pointer.
    if (text.Buffer == nullptr && count > 0) trap();
    return WideSlice{text.Buffer, count};
}

StartupContext read_startup_context() {
    RTL_USER_PROCESS_PARAMETERS* parameters = process_parameters();
    StartupContext context;
    context.image_path = wide_slice_of(parameters->ImagePathName);
    context.own_command_line = wide_slice_of(parameters->CommandLine);
    context.std_input = parameters->StandardInput;
    context.std_output = parameters->StandardOutput;
    context.std_error = parameters->StandardError;
    return context;
}

void shim_main() {
    // Both buffers live in this frame until the process ends. The metadata
    // buffer holds the NT path until the read, then the file's content. (In
    // this order the ARM64 image reaches the frame with 16 bytes less code.)
    char16_t command_line_buffer[command_line_units];
    char16_t metadata_buffer[metadata_buffer_units];

    stage_begins(Operation::read_startup_context);
    StartupContext context = read_startup_context();
    stage_begins(Operation::open_bin_metadata);
    HANDLE metadata_file = open_bin_metadata(context.image_path, metadata_buffer);
    stage_begins(Operation::skip_program_name);
    WideSlice argument_tail = skip_program_name(context.own_command_line);
    stage_handed_on(Operation::skip_program_name, argument_tail);
    stage_begins(Operation::node_modules_dir_of);
    WideSlice node_modules_dir = node_modules_dir_of(context.image_path);
    stage_handed_on(Operation::node_modules_dir_of, node_modules_dir);
    stage_begins(Operation::read_bin_metadata);
    // Overwrites the NT path, which is no longer needed once the file is open.
    size_t unit_count = read_bin_metadata(metadata_file, metadata_buffer);
    stage_begins(Operation::decode_bin_metadata);
    BinMetadata metadata = decode_bin_metadata(metadata_buffer, unit_count);
    stage_handed_on(Operation::decode_bin_metadata, metadata);
    stage_begins(Operation::build_command_line);
    // The target and interpreter still point into metadata_buffer, so its content must stay
    // unchanged until this returns.
    CommandLine command_line =
        build_command_line(metadata, node_modules_dir, argument_tail, command_line_buffer);
    stage_begins(Operation::launch_child);
    launch_child(command_line, metadata.flags, context.std_input, context.std_output,
                 context.std_error);
}
