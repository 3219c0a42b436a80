#pragma once

// What the shim may do with one input, learnt from the shim's own logic:
// shim_main runs over the scripted process with the same image path,
// command line and bin metadata, once for each answer that CreateProcessW
// can give it. The real image under Wine must then end in one of these ways.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

struct ShimPrediction {
    // The report of a failure before any launch: the one possible end.
    std::optional<std::string> report;
    // Otherwise the command line of the first attempt, without its NUL
    // (cut, as CreateProcessW reads it, at a NUL the bin metadata holds) ...
    std::u16string child_command_line;
    // ... that of the retry with `pel`, when a first attempt that does not
    // find its program is retried ...
    std::optional<std::u16string> retry_command_line;
    // ... and the reports of a launch that fails: its program not found
    // (after the retry, where there is one) or any other error.
    std::vector<std::string> launch_reports;
};

ShimPrediction predict_shim(const std::string& metadata, const std::u16string& image_path,
                            const std::u16string& own_command_line);

}  // namespace e2e
