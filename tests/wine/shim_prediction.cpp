/*
 * Replays shim_main up to four times on one input, changing only the scripted answers to its
 * launches, and gathers the outcomes in a ShimPrediction. The run whose launch succeeds comes
 * first: if it attempts none, its error output is the whole prediction. Otherwise further runs
 * refuse launches to find a retry and the failure reports.
 */
#include "shim_prediction.h"

#include <stdexcept>

#include "lib/scripted/scripted_process.h"
#include "src/launch/run_sequence.h"

namespace e2e {

namespace {

// Any error of CreateProcessW but these two ends in the same report; this one
// stands for them all.
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
// The exit code of a scripted child; a prediction does not depend on it.
constexpr uint32_t scripted_exit_code = 0;

// The scenario is taken by value, so one run's answers never carry over into the next.
ScriptedRun run_shim_with(ProcessScript scenario, std::vector<ScriptedLaunch> launches) {
    scenario.launches = std::move(launches);
    return run_scripted_process(scenario, [] { shim_main(); });
}

}  // namespace

ShimPrediction predict_shim(const std::string& metadata, const std::u16string& image_path,
                            const std::u16string& own_command_line) {
    ProcessScript scenario;
    scenario.image_path = image_path;
    scenario.command_line = own_command_line;
    scenario.files.push_back(ScriptedFile{u"", metadata});  // wherever the shim looks

    ShimPrediction prediction;
    ScriptedRun started = run_shim_with(scenario, {ScriptedLaunch::starts(scripted_exit_code)});
    if (started.started.empty()) {
        prediction.report = started.std_error_bytes;
        return prediction;
    }
    prediction.child_command_line = started.started[0];

    ScriptedRun not_found = run_shim_with(scenario, {ScriptedLaunch::fails(ERROR_FILE_NOT_FOUND),
                                                     ScriptedLaunch::starts(scripted_exit_code)});
    // Refused attempts are listed too, so two entries mean a retry followed the first, and entry 1
    // is its command line.
    if (not_found.started.size() == 2) {
        prediction.retry_command_line = not_found.started[1];
        // The retry succeeded above, so only a run refusing both attempts yields the report.
        ScriptedRun neither =
            run_shim_with(scenario, {ScriptedLaunch::fails(ERROR_FILE_NOT_FOUND),
                                     ScriptedLaunch::fails(ERROR_FILE_NOT_FOUND)});
        prediction.launch_reports.push_back(neither.std_error_bytes);
    } else {
        prediction.launch_reports.push_back(not_found.std_error_bytes);
    }
    ScriptedRun refused = run_shim_with(scenario, {ScriptedLaunch::fails(ERROR_PATH_NOT_FOUND)});
    prediction.launch_reports.push_back(refused.std_error_bytes);
    // An empty report would let a silent exit with 255 pass as predicted.
    for (const std::string& report : prediction.launch_reports) {
        if (report.empty()) throw std::logic_error("a refused launch ended without a report");
    }
    return prediction;
}

}  // namespace e2e
