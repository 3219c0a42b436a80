// The shim's own work, timed on the host without any system call: decoding
// the bin metadata and assembling the child's command line, and finding the
// argument tail of the shim's own command line. Each case checks its result
// once before it is timed, so that only the success path is measured.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "lib/format/metadata_writer.h"
#include "src/launch/bin_metadata.h"
#include "src/launch/command_line.h"

namespace {

// The longest command line Windows hands a process, without its NUL.
constexpr size_t own_command_line_limit = unicode_string_units;

// A bin metadata file in a metadata buffer, with what the launch adds to it.
struct LaunchInput {
    std::vector<char16_t> metadata_buffer = std::vector<char16_t>(metadata_buffer_units);
    size_t unit_count = 0;
    std::u16string node_modules_dir;
    std::u16string argument_tail;
};

bool load(const MetadataSpec& spec, LaunchInput* input) {
    std::string bytes;
    std::string error;
    if (!encode_bin_metadata(spec, &bytes, &error)) return false;
    input->unit_count = bytes.size() / 2;
    for (size_t unit = 0; unit < input->unit_count; ++unit) {
        input->metadata_buffer[unit] =
            static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * unit]) |
                                  static_cast<unsigned char>(bytes[2 * unit + 1]) << 8);
    }
    return true;
}

WideSlice slice_of(const std::u16string& text) { return WideSlice{text.data(), text.size()}; }

size_t decode_and_build(LaunchInput& input, char16_t* command_line_buffer) {
    BinMetadata metadata = decode_bin_metadata(input.metadata_buffer.data(), input.unit_count);
    CommandLine command_line =
        build_command_line(metadata, slice_of(input.node_modules_dir),
                           slice_of(input.argument_tail), command_line_buffer);
    return command_line.count;
}

void time_decode_and_build(benchmark::State& state, LaunchInput& input, size_t expected_units) {
    std::vector<char16_t> command_line_buffer(command_line_units);
    if (decode_and_build(input, command_line_buffer.data()) != expected_units) {
        state.SkipWithError("the command line is not the one this case is meant to build");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(decode_and_build(input, command_line_buffer.data()));
        benchmark::ClobberMemory();
    }
    state.counters["command_line_units"] = static_cast<double>(expected_units);
    state.counters["file_bytes"] = static_cast<double>(input.unit_count * 2);
    state.SetComplexityN(static_cast<int64_t>(expected_units));
}

// A script run by node, as in the shim's documentation: the command line
// node "C:\p\node_modules\tool\cli.js" --fix a.js, 48 units with the NUL.
void BM_decode_and_build_typical(benchmark::State& state) {
    MetadataSpec spec = node_script_metadata(u"tool\\cli.js");
    LaunchInput input;
    if (!load(spec, &input)) {
        state.SkipWithError("the writer refused the typical file");
        return;
    }
    input.node_modules_dir = u"C:\\p\\node_modules\\";
    input.argument_tail = u" --fix a.js";
    time_decode_and_build(state, input, 48);
}
BENCHMARK(BM_decode_and_build_typical);

// A command line of range(0) units with its NUL: interpreter "node ", a
// target that fills the rest, no node_modules prefix and the tail " x". At
// 32,768 units, the most the shim accepts, the file is 32,770 units, the most
// it reads: both limits at once.
void BM_decode_and_build_by_size(benchmark::State& state) {
    const size_t command_line_count = static_cast<size_t>(state.range(0));
    constexpr size_t fixed_units = 10;  // "node ", two quotes, " x", NUL
    MetadataSpec spec = node_script_metadata(u"pkg\\");
    spec.no_node_modules_prefix = true;
    spec.target.append(command_line_count - fixed_units - spec.target.size() - 3, u'a');
    spec.target += u".js";
    LaunchInput input;
    if (!load(spec, &input)) {
        state.SkipWithError("the writer refused the file");
        return;
    }
    input.argument_tail = u" x";
    time_decode_and_build(state, input, command_line_count);
}
BENCHMARK(BM_decode_and_build_by_size)
    ->RangeMultiplier(8)
    ->Range(64, 32768)
    ->Complexity(benchmark::oN);

// The shim's own command line of range(0) units: a quoted program name with
// spaces in it that runs to two units before the end, then the tail " x".
// The whole line is scanned.
void BM_skip_program_name(benchmark::State& state) {
    const size_t count = static_cast<size_t>(state.range(0));
    std::u16string line = u"\"C:\\Program Files";
    while (line.size() < count - 3) line += (line.size() % 16 == 0) ? u' ' : u'd';
    line += u"\" x";
    if (skip_program_name(slice_of(line)).count != 2) {
        state.SkipWithError("the tail is not the one this case is meant to find");
        return;
    }
    for (auto _ : state) {
        WideSlice tail = skip_program_name(slice_of(line));
        benchmark::DoNotOptimize(tail);
    }
    state.counters["command_line_units"] = static_cast<double>(count);
    state.SetComplexityN(static_cast<int64_t>(count));
}
BENCHMARK(BM_skip_program_name)
    ->Arg(64)
    ->Arg(512)
    ->Arg(4096)
    ->Arg(own_command_line_limit)
    ->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
