#include "lib/engine/shim_run.h"

#include <vector>

#include "src/format/metadata_layout.h"
#include "src/launch/run_sequence.h"

namespace {

// The real run sequence as the shim at `image_path` started with
// `own_command_line`, its file served wherever the shim looks for it. No call
// is observed: pelx reads the stages, the failure and what they handed on,
// opened and started.
ScriptedRun run_shim(const std::string& bytes, const std::u16string& image_path,
                     const std::u16string& own_command_line, std::vector<ScriptedLaunch> launches) {
    ProcessScript script;
    script.image_path = image_path;
    script.command_line = own_command_line;
    script.launches = std::move(launches);
    script.files.push_back(ScriptedFile{u"", bytes});
    return run_scripted_process(script, shim_main);
}

std::optional<size_t> units_of(const std::optional<std::vector<std::u16string>>& parts) {
    if (!parts) return std::nullopt;
    size_t units = 0;
    for (const std::u16string& part : *parts) units += part.size();
    return units;
}

// The failure of a run that ended before the launch: what the launch itself
// makes of the scripted attempts is not the file's doing.
std::optional<ShimFailure> failure_before_launch(const ScriptedRun& run) {
    Operation last = run.stages.back();
    if (!run.failure || last == Operation::launch_child) return std::nullopt;
    return ShimFailure{*run.failure, run.std_error_bytes, last};
}

}  // namespace

ShimOutcome decode_as_shim(const std::string& bytes) {
    ScriptedRun run =
        run_shim(bytes, u"\\X\\tool." PEL_IMAGE_EXTENSION, u"", {ScriptedLaunch::starts(0)});
    ShimOutcome outcome;
    outcome.failure = failure_before_launch(run);
    outcome.metadata = run.metadata;
    outcome.command_line_needs = units_of(run.command_line_parts);
    return outcome;
}

ShimOutcome explain_as_shim(const std::string& bytes, const std::u16string& image_path,
                            const std::u16string& own_command_line) {
    // The first attempt finds no program, so launch_child shows whether it
    // retries with `pel`.
    ScriptedRun run =
        run_shim(bytes, image_path, own_command_line,
                 {ScriptedLaunch::fails(ERROR_FILE_NOT_FOUND), ScriptedLaunch::starts(0)});
    ShimOutcome outcome;
    outcome.failure = failure_before_launch(run);
    if (!run.opened.empty()) outcome.nt_path = run.opened.front();
    outcome.argument_tail = run.argument_tail;
    outcome.node_modules_dir = run.node_modules_dir;
    outcome.metadata = run.metadata;
    outcome.command_line_needs = units_of(run.command_line_parts);
    // The first attempt's command line is the one build_command_line made.
    if (!run.started.empty()) outcome.command_line = run.started.front();
    if (run.started.size() == 2) outcome.pel_retry = run.started.back();
    return outcome;
}
