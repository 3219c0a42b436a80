#include "shim_run.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "format/names.h"
#include "launch/command_line.h"
#include "launch/run_sequence.h"
#include "platform/host/host_process.h"

namespace {

std::u16string text_of(WideSlice slice) { return std::u16string(slice.units, slice.count); }

WideSlice slice_of(const std::u16string& text) { return WideSlice{text.data(), text.size()}; }

// The real run sequence as the shim at `image_path` started with
// `own_command_line`, its file served where the shim looks for it. No call
// is recorded: pelx reads the stages, the failure and what was opened and
// started.
HostRun run_shim(const std::string& bytes, const std::u16string& image_path,
                 const std::u16string& own_command_line, std::vector<HostLaunch> launches) {
    HostScenario scenario;
    scenario.image_path = image_path;
    scenario.command_line = own_command_line;
    scenario.launches = std::move(launches);
    scenario.records_calls = false;
    std::u16string metadata_path = metadata_path_of(image_path);
    if (!metadata_path.empty()) scenario.files.push_back(HostFile{metadata_path, bytes});
    return run_host_process(scenario, shim_main);
}

// True when the run went past the stage of `operation`.
bool passed(const HostRun& run, Operation operation) {
    return stage_of(run.stages.back()) > stage_of(operation);
}

// The failure of a run that ended before the launch: what the launch itself
// makes of the scripted attempts is not the file's doing.
std::optional<ShimFailure> failure_before_launch(const HostRun& run) {
    Operation last = run.stages.back();
    if (!run.failure || last == Operation::launch_child) return std::nullopt;
    return ShimFailure{*run.failure, run.std_error_bytes, last};
}

// What the read gave the decoder of a run that got past its stage, and the
// decoder then handed on.
DecodedMetadata decoded_of(const std::string& bytes) {
    std::vector<char16_t> units(metadata_buffer_units);
    size_t count = std::min<size_t>(bytes.size(), metadata_read_limit_bytes) / 2;
    std::memcpy(units.data(), bytes.data(), count * 2);
    BinMetadata metadata = decode_bin_metadata(units.data(), count);
    return DecodedMetadata{text_of(metadata.target), text_of(metadata.interpreter), metadata.flags};
}

}  // namespace

ShimOutcome decode_as_shim(const std::string& bytes) {
    HostRun run = run_shim(bytes, u"\\X\\tool.exe", u"", {HostLaunch::starts(0)});
    ShimOutcome outcome;
    outcome.failure = failure_before_launch(run);
    if (passed(run, Operation::decode_bin_metadata)) outcome.metadata = decoded_of(bytes);
    return outcome;
}

ShimOutcome explain_as_shim(const std::string& bytes, const std::u16string& image_path,
                            const std::u16string& own_command_line) {
    // The first attempt finds no program, so launch_child shows whether it
    // retries with `pel`.
    HostRun run = run_shim(bytes, image_path, own_command_line,
                           {HostLaunch::refused(ERROR_FILE_NOT_FOUND), HostLaunch::starts(0)});
    ShimOutcome outcome;
    outcome.failure = failure_before_launch(run);
    if (!run.opened.empty()) outcome.nt_path = run.opened.front();
    // What skipping the program name and finding node_modules handed on,
    // from the same inputs.
    if (passed(run, Operation::skip_program_name))
        outcome.argument_tail = text_of(skip_program_name(slice_of(own_command_line)));
    if (passed(run, Operation::node_modules_dir_of))
        outcome.node_modules_dir = text_of(node_modules_dir_of(slice_of(image_path)));
    if (passed(run, Operation::decode_bin_metadata)) outcome.metadata = decoded_of(bytes);
    if (passed(run, Operation::build_command_line)) outcome.command_line = run.started.front();
    if (run.started.size() == 2) outcome.pel_retry = run.started.back();
    return outcome;
}
