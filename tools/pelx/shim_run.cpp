#include "shim_run.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "launch/command_line.h"
#include "launch/run_sequence.h"
#include "platform/host/host_process.h"
#include "report/failure_report.h"

namespace {

constexpr int launch_stage = 7;

std::u16string text_of(WideSlice slice) { return std::u16string(slice.units, slice.count); }

WideSlice slice_of(const std::u16string& text) { return WideSlice{text.data(), text.size()}; }

// The real run sequence as the shim at `image_path` started with
// `own_command_line`. The file is served where the shim looks for it, which a
// first run without it shows: that run ends at the open.
HostRun run_shim(const std::string& bytes, const std::u16string& image_path,
                 const std::u16string& own_command_line, std::vector<HostLaunch> launches) {
    HostScenario scenario;
    scenario.image_path = image_path;
    scenario.command_line = own_command_line;
    scenario.launches = std::move(launches);
    HostRun without_file = run_host_process(scenario, shim_main);
    if (without_file.opened.empty()) return without_file;
    scenario.files.push_back(HostFile{without_file.opened.front(), bytes});
    return run_host_process(scenario, shim_main);
}

// True when the run went past `stage`.
bool passed(const HostRun& run, int stage) { return run.stages.back().stage > stage; }

// Reads the failure kind back from the report the run wrote: "error: ", then
// the kind's message and the empty line. The stages before the launch never
// raise interpreter_not_found, the one kind without a fixed message.
std::optional<ShimFailure> failure_of(const HostRun& run) {
    const HostStageMark& last = run.stages.back();
    if (last.stage == launch_stage) return std::nullopt;
    const std::string& report = run.std_error_bytes;
    for (int number = 0; number < failure_code_count; ++number) {
        FailureCode code = static_cast<FailureCode>(number);
        ReportText message = message_of(code);
        std::string expected = std::string(report_prefix.bytes, report_prefix.count) +
                               std::string(message.bytes, message.count) + "\n\n";
        if (message.count > 0 && report.compare(0, expected.size(), expected) == 0) {
            return ShimFailure{code, report, last.stage, last.operation};
        }
    }
    throw std::logic_error("the shim ended in " + std::string(last.operation) +
                           " without a report of a known kind");
}

// What the read gave the decoder of a run that got past stage 5, and the
// decoder then handed on.
DecodedMetadata decoded_of(const std::string& bytes) {
    std::vector<char16_t> units(metadata_buffer_units);
    size_t count = std::min<size_t>(bytes.size(), metadata_buffer_bytes) / 2;
    std::memcpy(units.data(), bytes.data(), count * 2);
    BinMetadata metadata = decode_bin_metadata(units.data(), count);
    return DecodedMetadata{text_of(metadata.target), text_of(metadata.interpreter), metadata.flags};
}

}  // namespace

ShimOutcome decode_as_shim(const std::string& bytes) {
    HostRun run = run_shim(bytes, u"\\X\\tool.exe", u"", {HostLaunch::starts(0)});
    ShimOutcome outcome;
    outcome.failure = failure_of(run);
    if (passed(run, 5)) outcome.metadata = decoded_of(bytes);
    return outcome;
}

ShimOutcome explain_as_shim(const std::string& bytes, const std::u16string& image_path,
                            const std::u16string& own_command_line) {
    // The first attempt finds no program, so launch_child shows whether it
    // retries with `pel`.
    HostRun run = run_shim(bytes, image_path, own_command_line,
                           {HostLaunch::refused(ERROR_FILE_NOT_FOUND), HostLaunch::starts(0)});
    ShimOutcome outcome;
    outcome.failure = failure_of(run);
    if (!run.opened.empty()) outcome.nt_path = run.opened.front();
    // What stages 3 and 4 handed on, from the same inputs.
    if (passed(run, 3))
        outcome.argument_tail = text_of(skip_program_name(slice_of(own_command_line)));
    if (passed(run, 4))
        outcome.node_modules_dir = text_of(node_modules_dir_of(slice_of(image_path)));
    if (passed(run, 5)) outcome.metadata = decoded_of(bytes);
    if (passed(run, 6)) outcome.command_line = run.started.front();
    if (run.started.size() == 2) outcome.pel_retry = run.started.back();
    return outcome;
}
