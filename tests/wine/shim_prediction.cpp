#include "shim_prediction.h"

#include <stdexcept>

#include "launch/run_sequence.h"
#include "platform/host/host_process.h"

namespace e2e {

namespace {

// Any error of CreateProcessW but these two ends in the same report; this one
// stands for them all.
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
// The exit code of a scripted child; a prediction does not depend on it.
constexpr uint32_t scripted_exit_code = 0;

HostRun run_shim_with(HostScenario scenario, std::vector<HostLaunch> launches) {
    scenario.launches = std::move(launches);
    return run_host_process(scenario, [] { shim_main(); });
}

}  // namespace

ShimPrediction predict_shim(const std::string& metadata, const std::u16string& image_path,
                            const std::u16string& own_command_line) {
    HostScenario scenario;
    scenario.image_path = image_path;
    scenario.command_line = own_command_line;
    scenario.files.push_back(HostFile{metadata_path_of(image_path), metadata});

    ShimPrediction prediction;
    HostRun started = run_shim_with(scenario, {HostLaunch::starts(scripted_exit_code)});
    if (started.started.empty()) {
        prediction.report = started.std_error_bytes;
        return prediction;
    }
    prediction.child_command_line = started.started[0];

    HostRun not_found = run_shim_with(scenario, {HostLaunch::refused(ERROR_FILE_NOT_FOUND),
                                                 HostLaunch::starts(scripted_exit_code)});
    if (not_found.started.size() == 2) {
        prediction.retry_command_line = not_found.started[1];
        HostRun neither = run_shim_with(scenario, {HostLaunch::refused(ERROR_FILE_NOT_FOUND),
                                                   HostLaunch::refused(ERROR_FILE_NOT_FOUND)});
        prediction.launch_reports.push_back(neither.std_error_bytes);
    } else {
        prediction.launch_reports.push_back(not_found.std_error_bytes);
    }
    HostRun refused = run_shim_with(scenario, {HostLaunch::refused(ERROR_PATH_NOT_FOUND)});
    prediction.launch_reports.push_back(refused.std_error_bytes);
    for (const std::string& report : prediction.launch_reports) {
        if (report.empty()) throw std::logic_error("a refused launch ended without a report");
    }
    return prediction;
}

}  // namespace e2e
