#include "shim_stages.h"

#include <stdexcept>
#include <vector>

#include "launch/child_process.h"
#include "launch/command_line.h"
#include "launch/run_sequence.h"
#include "platform/host/host_process.h"
#include "report/failure_report.h"

namespace {

// Where a scripted run is: the stage and operation running now, or stage 0
// once every stage under test has handed on its result. A run that ends while
// a stage is marked was ended by that stage's call to `fail`.
struct StageMark {
    int stage = 0;
    const char* operation = nullptr;
};

std::u16string text_of(WideSlice slice) { return std::u16string(slice.units, slice.count); }

DecodedMetadata decoded_of(const BinMetadata& metadata) {
    return DecodedMetadata{text_of(metadata.target), text_of(metadata.interpreter), metadata.flags};
}

// The scripted process runs until the logic calls RtlExitUserProcess; this
// ends a run that has got as far as pelx needs.
[[noreturn]] void end_run() { RtlExitUserProcess(0); }

// Reads the failure kind back from the report the run wrote: "error: ", then
// the kind's message and the empty line. The stages run here never raise
// interpreter_not_found, the one kind without a fixed message.
ShimFailure failure_of(const HostRun& run, StageMark mark) {
    const std::string& report = run.std_error_bytes;
    for (int number = 0; number < failure_code_count; ++number) {
        FailureCode code = static_cast<FailureCode>(number);
        ReportText message = message_of(code);
        std::string expected = std::string(report_prefix.bytes, report_prefix.count) +
                               std::string(message.bytes, message.count) + "\n\n";
        if (message.count > 0 && report.compare(0, expected.size(), expected) == 0) {
            return ShimFailure{code, report, mark.stage, mark.operation};
        }
    }
    throw std::logic_error("the shim ended in " + std::string(mark.operation) +
                           " without a report of a known kind");
}

}  // namespace

ShimOutcome decode_as_shim(const std::string& bytes) {
    HostScenario scenario;
    scenario.files.push_back(HostFile{nt_path_of_metadata(scenario.image_path), bytes});
    std::vector<char16_t> metadata_buffer(metadata_buffer_units);
    std::vector<char16_t> command_line_buffer(command_line_units);
    // Of every image path that gets past stage 4, the shortest node_modules
    // directory is a lone backslash.
    char16_t shortest_node_modules_dir[] = {u'\\'};

    ShimOutcome outcome;
    StageMark mark;
    HostRun run = run_host_process(scenario, [&] {
        StartupContext context = read_startup_context();
        mark = {2, "open_bin_metadata"};
        HANDLE file = open_bin_metadata(context.image_path, metadata_buffer.data());
        mark = {5, "read_bin_metadata"};
        size_t unit_count = read_bin_metadata(file, metadata_buffer.data());
        mark = {5, "decode_bin_metadata"};
        BinMetadata metadata = decode_bin_metadata(metadata_buffer.data(), unit_count);
        outcome.metadata = decoded_of(metadata);
        mark = {6, "build_command_line"};
        build_command_line(metadata, WideSlice{shortest_node_modules_dir, 1}, WideSlice{nullptr, 0},
                           command_line_buffer.data());
        mark = {};
        end_run();
    });
    if (mark.stage != 0) outcome.failure = failure_of(run, mark);
    return outcome;
}

ShimOutcome explain_as_shim(const std::string& bytes, const std::u16string& image_path,
                            const std::u16string& own_command_line) {
    HostScenario scenario;
    scenario.image_path = image_path;
    scenario.command_line = own_command_line;
    std::vector<char16_t> metadata_buffer(metadata_buffer_units);
    std::vector<char16_t> command_line_buffer(command_line_units);

    // First the NT path alone, so that the file can be served where the
    // shim will look for it.
    ShimOutcome outcome;
    StageMark mark;
    HostRun path_run = run_host_process(scenario, [&] {
        StartupContext context = read_startup_context();
        mark = {2, "metadata_path_for"};
        outcome.nt_path = text_of(metadata_path_for(context.image_path, metadata_buffer.data()));
        mark = {};
        end_run();
    });
    if (mark.stage != 0) {
        outcome.failure = failure_of(path_run, mark);
        return outcome;
    }

    scenario.files.push_back(HostFile{*outcome.nt_path, bytes});
    // The first attempt finds no program, so launch_child shows whether it
    // retries with `pel`, and rewrites the buffer for the retry if so.
    scenario.launches = {HostLaunch::refused(ERROR_FILE_NOT_FOUND), HostLaunch::starts(0)};
    WideSlice command_line{nullptr, 0};
    HostRun run = run_host_process(scenario, [&] {
        StartupContext context = read_startup_context();
        mark = {2, "open_bin_metadata"};
        HANDLE file = open_bin_metadata(context.image_path, metadata_buffer.data());
        mark = {3, "skip_program_name"};
        WideSlice argument_tail = skip_program_name(context.own_command_line);
        outcome.argument_tail = text_of(argument_tail);
        mark = {4, "node_modules_dir_of"};
        WideSlice node_modules_dir = node_modules_dir_of(context.image_path);
        outcome.node_modules_dir = text_of(node_modules_dir);
        mark = {5, "read_bin_metadata"};
        size_t unit_count = read_bin_metadata(file, metadata_buffer.data());
        mark = {5, "decode_bin_metadata"};
        BinMetadata metadata = decode_bin_metadata(metadata_buffer.data(), unit_count);
        outcome.metadata = decoded_of(metadata);
        mark = {6, "build_command_line"};
        command_line = build_command_line(metadata, node_modules_dir, argument_tail,
                                          command_line_buffer.data());
        outcome.command_line = text_of(WideSlice{command_line.units, command_line.count - 1});
        mark = {};
        launch_child(command_line, metadata.flags, context.std_input, context.std_output,
                     context.std_error);
    });
    if (mark.stage != 0) {
        outcome.failure = failure_of(run, mark);
    } else if (run.started.size() == 2) {
        // The retry starts one unit into the rewritten buffer.
        outcome.pel_retry = text_of(WideSlice{command_line.units + 1, command_line.count - 2});
    }
    return outcome;
}
