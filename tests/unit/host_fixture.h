#pragma once

// Small helpers shared by the host tests: slices over test-owned text, a
// scripted process whose bin metadata is written by the project's writer, and
// runs whose every system call the test keeps.

#include <string>
#include <vector>

#include "lib/format/metadata_writer.h"
#include "lib/scripted/scripted_process.h"
#include "src/launch/run_sequence.h"
#include "src/report/failure_report.h"

inline WideSlice slice_of(std::u16string& text) { return WideSlice{text.data(), text.size()}; }

inline std::u16string text_of(WideSlice slice) {
    return slice.count == 0 ? std::u16string() : std::u16string(slice.units, slice.count);
}

// A run of the scripted process with the line of every system call it made,
// in order, as an observer of the test's own kept them.
struct RecordedRun : ScriptedRun {
    std::vector<std::string> calls;
};

inline RecordedRun recorded_run(ProcessScript script, const std::function<void()>& body) {
    std::vector<std::string> calls;
    script.observe_call = [&calls](const std::string& call) { calls.push_back(call); };
    RecordedRun recorded{run_scripted_process(script, body), {}};
    recorded.calls = std::move(calls);
    return recorded;
}

// The NT path at which the shim started from `image_path` opens its bin
// metadata file, by the shim's own rule; empty where the shim opens none.
inline std::u16string metadata_path_of(const std::u16string& image_path) {
    ProcessScript script;
    script.image_path = image_path;
    ScriptedRun run = run_scripted_process(script, shim_main);
    return run.opened.empty() ? std::u16string() : run.opened.front();
}

// A process started as `command_line` from the shim image `image_path`, with
// its bin metadata beside it.
inline ProcessScript shim_scenario(const std::u16string& image_path,
                                   const std::u16string& command_line, std::string metadata) {
    ProcessScript scenario;
    scenario.image_path = image_path;
    scenario.command_line = command_line;
    scenario.files.push_back(ScriptedFile{metadata_path_of(image_path), std::move(metadata)});
    return scenario;
}

inline RecordedRun run_shim(const ProcessScript& scenario) {
    return recorded_run(scenario, [] { shim_main(); });
}

// The names of the calls a run made, without their arguments.
inline std::vector<std::string> call_names(const RecordedRun& run) {
    std::vector<std::string> names;
    for (const std::string& call : run.calls) names.push_back(call.substr(0, call.find(' ')));
    return names;
}

// What a failure report says before its advice: the message, or for a missing
// interpreter the line that names it.
inline std::string reported_message(const RecordedRun& run) {
    const std::string& bytes = run.std_error_bytes;
    if (bytes.rfind("error: ", 0) != 0) return "(no report) " + bytes;
    return bytes.substr(7, bytes.find("\n\n") - 7);
}

inline std::string message_text(FailureCode code) {
    return std::string(bytes_of(message_of(code)), message_of(code).count);
}

// The typical bin metadata: node runs tool\cli.js, retried as pel.
inline MetadataSpec node_tool_spec() { return node_script_metadata(u"tool\\cli.js"); }
