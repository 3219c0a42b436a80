// build_command_line over fuzzed bin metadata (flags, interpreter text,
// target text), a fuzzed node_modules directory and a fuzzed argument tail.
// Input: one byte of flags, then the interpreter, the directory (a backslash
// is added), the target and the tail (its leading spaces become the one space
// a tail starts with) as texts of fuzz_input.h. Each part lives in a heap
// block of its own size and the command-line buffer in one of exactly 32,768
// units, so AddressSanitizer sees any unit read or written outside them.

#include <algorithm>
#include <memory>

#include "fuzz_input.h"
#include "lib/scripted/scripted_process.h"
#include "reference.h"
#include "src/launch/command_line.h"

namespace {

constexpr uint32_t assembled_exit = 0x600D;
constexpr char16_t untouched = 0xDEAD;

struct Part {
    std::unique_ptr<char16_t[]> units;
    WideSlice slice;

    explicit Part(const std::u16string& text)
        : units(new char16_t[text.size()]), slice{units.get(), text.size()} {
        std::copy(text.begin(), text.end(), units.get());
    }
};

std::u16string tail_of(std::u16string text) {
    size_t first = text.find_first_not_of(u' ');
    return first == std::u16string::npos ? u"" : u" " + text.substr(first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput input(data, size);
    BinFlags flags = flags_magic | (input.byte() & form_flag_bits);
    std::u16string interpreter_text = input.text(reference::metadata_buffer_units);
    std::u16string dir_text = input.text(reference::command_line_units) + u'\\';
    std::u16string target_text = input.text(reference::metadata_buffer_units);
    std::u16string tail_text = tail_of(input.text(reference::command_line_units));
    // The decoder gives an interpreter text only with has_interpreter.
    if (!(flags & has_interpreter)) interpreter_text.clear();

    Part interpreter(interpreter_text), dir(dir_text), target(target_text), tail(tail_text);
    BinMetadata metadata{target.slice, interpreter.slice, flags};
    std::unique_ptr<char16_t[]> buffer(new char16_t[command_line_units]);
    std::fill(buffer.get(), buffer.get() + command_line_units, untouched);

    CommandLine built{};
    ProcessScript scenario;
    ScriptedRun run = run_scripted_process(scenario, [&] {
        built = build_command_line(metadata, dir.slice, tail.slice, buffer.get());
        RtlExitUserProcess(assembled_exit);
    });

    reference::Assembled expected =
        reference::command_line(interpreter_text, target_text, dir_text, tail_text, flags);
    if (!expected.accepted) {
        FUZZ_REQUIRE(run.exit_code == 255);
        FUZZ_REQUIRE(run.std_error_bytes == reference::report(expected.failure, u""));
        return 0;
    }
    FUZZ_REQUIRE(run.exit_code == assembled_exit);
    FUZZ_REQUIRE(run.std_error_bytes.empty());
    // Exactly its parts, the NUL last, in the buffer from its start, and not
    // one unit written beyond.
    FUZZ_REQUIRE(built.units == buffer.get());
    FUZZ_REQUIRE(built.count >= 2 && built.count <= command_line_units);
    FUZZ_REQUIRE(built.units[built.count - 1] == u'\0');
    FUZZ_REQUIRE(std::u16string(built.units, built.count) == expected.line);
    FUZZ_REQUIRE(std::all_of(buffer.get() + built.count, buffer.get() + command_line_units,
                             [](char16_t unit) { return unit == untouched; }));
    // The tail is forwarded unchanged, at the end.
    FUZZ_REQUIRE(std::u16string(built.units + built.count - 1 - tail_text.size(),
                                tail_text.size()) == tail_text);
    return 0;
}
