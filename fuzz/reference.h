#pragma once

// A second, plain statement of what the shim must do, for the fuzz targets
// to hold the real logic against. It is written from the rules of the
// format, the command line and the reports, not from the shim's code, and
// favours being obviously right over being fast: std::u16string everywhere,
// 64-bit arithmetic, whole-text comparisons.

#include <stddef.h>
#include <stdint.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "src/report/failure.h"

// A property that a target checks; a violated one ends the fuzzer with a
// crash, so libFuzzer keeps the input that showed it.
#define FUZZ_REQUIRE(condition)                                                        \
    do {                                                                               \
        if (!(condition)) {                                                            \
            std::fprintf(stderr, "%s:%d: property violated: %s\n", __FILE__, __LINE__, \
                         #condition);                                                  \
            std::abort();                                                              \
        }                                                                              \
    } while (0)

namespace reference {

constexpr size_t metadata_buffer_units = 32770;
constexpr size_t command_line_units = 32768;

// The exact bytes of the report of `code`; `name` is read only for
// interpreter_not_found.
std::string report(FailureCode code, const std::u16string& name);

// How many writes that report takes: one per piece, one per shown character
// of the name.
size_t report_writes(FailureCode code, const std::u16string& name);

// The NT path under which the bin metadata of `image_path` is opened, or
// nothing when the image path is too short or the NT path too long.
std::optional<std::u16string> metadata_path(const std::u16string& image_path);

// The index in `line` where its argument tail starts; line.size() when the
// tail is empty.
size_t tail_start(const std::u16string& line);

// The length of the node_modules directory, a prefix of `image_path` that
// ends with a backslash, or nothing when none can be derived.
std::optional<size_t> node_modules_dir_length(const std::u16string& image_path);

struct Decoded {
    bool accepted;
    FailureCode failure;  // when not accepted
    size_t target_units;  // the target starts at unit 0
    size_t interpreter_start;
    size_t interpreter_units;
    uint16_t flags;
};

// The bin metadata held by the first `count` units of `units`.
Decoded decode(const char16_t* units, size_t count);

struct Assembled {
    bool accepted;
    FailureCode failure;  // when not accepted
    std::u16string line;  // the child's command line, its NUL included
};

// The child's command line of decoded bin metadata, or the failure that
// stops it. `interpreter` is empty unless the flags have has_interpreter.
Assembled command_line(const std::u16string& interpreter, const std::u16string& target,
                       const std::u16string& node_modules_dir, const std::u16string& tail,
                       uint16_t flags);

// The name an interpreter_not_found report shows, from a command line whose
// last unit is its NUL.
std::u16string interpreter_name(const std::u16string& line);

// True when every byte of `text` is 7-bit, none is the escape character, and
// it ends with two line feeds: plain text on any terminal.
bool plain_report_text(const std::string& text);

}  // namespace reference
