// The storm: a few hundred broken bin metadata files and a few hundred
// hostile command lines through the real shim. Every run must end with the
// probe's output and exit code, or with one of the twelve reports and 255,
// and in a way that the shim's own logic, run over the scripted process
// on the same input, allows; no run may crash or hang. The inputs come from a
// fixed seed, so every run of the suite tries the same ones.

#include <algorithm>
#include <cstdio>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <map>
#include <random>
#include <thread>

#include "e2e_fixture.h"
#include "lib/text/utf16le.h"
#include "shim_prediction.h"
#include "src/format/metadata_layout.h"
#include "src/launch/bin_metadata.h"
#include "src/report/failure.h"
#include "src/report/failure_report.h"

namespace e2e {
namespace {

// The longest command line of its own the shim can be given, its NUL not
// counted: CreateProcessW takes at most 32,767 units with the NUL.
constexpr size_t own_command_line_limit = 32766;
// The probe's exit code throughout the storm: no failure and no error of
// Wine's gives it.
constexpr uint32_t probe_exit_code = 42;
// An NTSTATUS error as an exit code: the process ended on an exception.
constexpr uint32_t exception_status_floor = 0xC0000000;
// Inputs shown in full when runs disagree with the prediction.
constexpr size_t disagreements_shown = 8;

constexpr uint32_t storm_seed = 0x5EED6;

// mt19937 is fully specified by the standard, unlike the distributions, so
// plain remainders keep the inputs the same on every platform.
class Dice {
public:
    explicit Dice(uint32_t seed) : engine_(seed) {}
    uint32_t below(uint32_t bound) { return static_cast<uint32_t>(engine_() % bound); }
    char byte() { return static_cast<char>(engine_() & 0xFF); }
    std::string bytes(size_t count) {
        std::string out;
        for (size_t i = 0; i < count; ++i) out.push_back(byte());
        return out;
    }
    template <class T>
    const T& pick(const std::vector<T>& from) {
        return from[below(static_cast<uint32_t>(from.size()))];
    }

private:
    std::mt19937 engine_;
};

struct Input {
    std::string name;
    std::string metadata;
    std::u16string image_path;
    std::u16string command_line;
};

// ---- Broken bin metadata

std::string with_unit_at(std::string bytes, size_t offset, char16_t unit) {
    return bytes.replace(offset, unit_bytes, utf16le_bytes({&unit, 1}));
}

std::string with_flags(std::string bytes, uint16_t flags) {
    size_t offset = bytes.size() - flags_from_end;
    return with_unit_at(std::move(bytes), offset, flags);
}

std::string with_u32_from_end(std::string bytes, size_t from_end, uint32_t value) {
    size_t offset = bytes.size() - from_end;
    bytes = with_unit_at(std::move(bytes), offset, static_cast<uint16_t>(value & 0xFFFF));
    return with_unit_at(std::move(bytes), offset + 2, static_cast<uint16_t>(value >> 16));
}

uint32_t u32_from_end(const std::string& bytes, size_t from_end) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) {
        value |=
            static_cast<uint32_t>(static_cast<unsigned char>(bytes[bytes.size() - from_end + i]))
            << (8 * i);
    }
    return value;
}

std::string units_of(const std::u16string& text) { return utf16le_bytes(text); }

struct NamedFile {
    std::string name;
    std::string bytes;
};

struct ValidFile {
    std::string name;
    MetadataSpec spec;
    std::string bytes;
};

// Valid files of every layout, as the project's writer makes them; the
// storm breaks them.
std::vector<ValidFile> valid_files(const ShimTree& tree) {
    MetadataSpec direct = probe_target();

    MetadataSpec node = node_script_metadata(u"pkg\\cli.js");

    MetadataSpec cmd_file;
    cmd_file.target = u"pkg\\run.cmd";
    cmd_file.has_interpreter = true;
    cmd_file.interpreter = u"probe";

    MetadataSpec runtime;
    runtime.target = u"pkg\\main.js";
    runtime.has_interpreter = true;
    runtime.interpreter = u"pel";
    runtime.interpreter_is_runtime = true;

    MetadataSpec outside = probe_target();
    outside.target = dos_path_of(tree.project / "elsewhere" / "probe.exe");
    outside.no_node_modules_prefix = true;

    std::vector<ValidFile> files = {{"direct", direct, ""},
                                    {"node", node, ""},
                                    {"cmd", cmd_file, ""},
                                    {"runtime", runtime, ""},
                                    {"outside", outside, ""}};
    for (ValidFile& file : files) file.bytes = metadata_bytes(file.spec);
    return files;
}

// A file of `size` bytes in the layout without an interpreter, its target a
// run of "a" and its closing quote; the flags take the last whole unit.
std::string long_target_file(size_t size) {
    std::string bytes(size, 'a');
    for (size_t offset = 1; offset < size; offset += 2) bytes[offset] = 0;
    size_t units = size / 2;
    if (units >= 3) bytes = with_unit_at(std::move(bytes), (units - 3) * 2, u'"');
    if (units >= 1) bytes = with_unit_at(std::move(bytes), (units - 1) * 2, flags_magic);
    return bytes;
}

// A file of `size` bytes (even, at least 40) with an interpreter whose text
// fills what the target leaves, and both lengths right.
std::string long_interpreter_file(size_t size) {
    std::u16string target = u"pkg\\probe.exe";
    size_t interpreter_units = size / 2 - target.size() - 7;
    std::u16string interpreter = u"probe" + std::u16string(interpreter_units - 5, u' ');
    std::u16string separator(1, u'\0');
    std::string bytes = units_of(target + u"\"" + separator + interpreter);
    // The two lengths and the flags, filled in below.
    bytes += std::string(target_length_from_end, '\0');
    bytes = with_u32_from_end(std::move(bytes), target_length_from_end,
                              static_cast<uint32_t>(target.size() * 2));
    bytes = with_u32_from_end(std::move(bytes), interpreter_length_from_end,
                              static_cast<uint32_t>(interpreter.size() * 2));
    return with_flags(std::move(bytes), flags_magic | has_interpreter);
}

std::vector<NamedFile> broken_metadata(const ShimTree& tree, Dice& dice) {
    std::vector<NamedFile> broken;
    auto add = [&](std::string name, std::string bytes) {
        broken.push_back({std::move(name), std::move(bytes)});
    };
    std::vector<ValidFile> bases = valid_files(tree);
    const uint16_t all_flags = 0xF;

    for (int i = 0; i < 40; ++i) {
        add("random bytes " + std::to_string(i), dice.bytes(dice.below(300)));
    }
    // Random content under the magic: these get past the first test and
    // exercise the lengths, the layouts and, when they pass, the launch.
    for (int i = 0; i < 60; ++i) {
        std::string bytes = dice.bytes(2 + 2 * dice.below(150));
        add("random bytes with the magic " + std::to_string(i),
            with_flags(std::move(bytes), static_cast<uint16_t>(flags_magic | dice.below(16))));
    }
    // Random texts in a frame whose lengths agree: decoded, then launched.
    for (int i = 0; i < 20; ++i) {
        std::string target = dice.bytes(2 * dice.below(40));
        std::string interpreter = dice.bytes(2 + 2 * dice.below(20));
        // The closing quote, a random separator, then room for the two
        // lengths and the flags.
        std::string bytes = target + units_of(u"\"") + dice.bytes(2) + interpreter +
                            std::string(target_length_from_end, '\0');
        bytes = with_u32_from_end(std::move(bytes), target_length_from_end,
                                  static_cast<uint32_t>(target.size()));
        bytes = with_u32_from_end(std::move(bytes), interpreter_length_from_end,
                                  static_cast<uint32_t>(interpreter.size()));
        add("random texts in a true frame " + std::to_string(i),
            with_flags(std::move(bytes),
                       static_cast<uint16_t>(flags_magic | has_interpreter | dice.below(16))));
    }

    // Truncations: every shorter prefix of the small files, a sample of the
    // long one, and the first units cut off.
    for (const ValidFile& base : bases) {
        bool whole = !base.spec.no_node_modules_prefix;
        for (size_t size = 0; size < base.bytes.size(); ++size) {
            if (whole || dice.below(8) == 0) {
                add(base.name + " cut to " + std::to_string(size) + " bytes",
                    base.bytes.substr(0, size));
            }
        }
        for (size_t dropped : {1, 2, 4}) {
            add(base.name + " without its first " + std::to_string(dropped) + " bytes",
                base.bytes.substr(dropped));
        }
    }

    // Single-byte flips: every byte of the small files, a sample of the long one.
    for (const ValidFile& base : bases) {
        bool whole = !base.spec.no_node_modules_prefix;
        for (size_t offset = 0; offset < base.bytes.size(); ++offset) {
            if (!whole && dice.below(8) != 0) continue;
            std::string bytes = base.bytes;
            bytes[offset] = static_cast<char>(bytes[offset] ^ (1 + dice.below(255)));
            add(base.name + " with byte " + std::to_string(offset) + " flipped", bytes);
        }
    }

    // Wrong lengths in the files with an interpreter.
    for (const ValidFile& base : bases) {
        if (!base.spec.has_interpreter) continue;
        uint32_t target_length = u32_from_end(base.bytes, target_length_from_end);
        uint32_t interpreter_length = u32_from_end(base.bytes, interpreter_length_from_end);
        for (uint32_t value :
             {0u, target_length - 2, target_length - 1, target_length + 1, target_length + 2,
              2 * target_length, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
            add(base.name + " with target_byte_length " + std::to_string(value),
                with_u32_from_end(base.bytes, target_length_from_end, value));
        }
        for (uint32_t value : {0u, interpreter_length - 2, interpreter_length - 1,
                               interpreter_length + 1, interpreter_length + 2, 0xFFFFFFFFu}) {
            add(base.name + " with interpreter_byte_length " + std::to_string(value),
                with_u32_from_end(base.bytes, interpreter_length_from_end, value));
        }
    }

    // Wrong magics, and every flag combination under the right one.
    for (const ValidFile& base : bases) {
        uint16_t flags =
            static_cast<uint16_t>(static_cast<unsigned char>(base.bytes[base.bytes.size() - 2]) |
                                  static_cast<unsigned char>(base.bytes.back()) << 8);
        uint16_t low = flags & all_flags;
        for (uint16_t magic : {0x0000, 0xFFF0, 0xAB20, 0xAB40, 0xAA30, 0xBB30, 0x2B30, 0x30A0}) {
            add(base.name + " with magic " + std::to_string(magic),
                with_flags(base.bytes, static_cast<uint16_t>(magic | low)));
        }
        add(base.name + " with its flags byte-swapped",
            with_flags(base.bytes, static_cast<uint16_t>(flags >> 8 | flags << 8)));
        if (base.name == "direct" || base.name == "node") {
            for (uint16_t bits = 0; bits <= all_flags; ++bits) {
                add(base.name + " with flags " + std::to_string(bits),
                    with_flags(base.bytes, static_cast<uint16_t>(flags_magic | bits)));
            }
        }
    }

    // Sizes around the 65,540 bytes the shim reads.
    for (size_t size : {65532, 65534, 65536, 65537, 65538, 65539, 65540, 65541, 65542, 65544, 65600,
                        70000, 131072}) {
        std::string name = std::to_string(size) + " bytes";
        add(name + ", one long target", long_target_file(size));
        if (size % 2 == 0) add(name + ", one long interpreter", long_interpreter_file(size));
        // Beyond the bytes read the rest is never looked at; within them the
        // last whole unit read is taken for the flags.
        std::string random = dice.bytes(size);
        size_t flags_at = (std::min<size_t>(size, metadata_read_limit_bytes) / 2 - 1) * 2;
        add(name + ", random under the magic",
            with_unit_at(std::move(random), flags_at, flags_magic | has_interpreter));
    }
    add("65,540 bytes read, a valid small file after them",
        long_target_file(metadata_read_limit_bytes) + bases[0].bytes);
    return broken;
}

// ---- Hostile command lines

// How the program name is written in front of the hostile rest; every form
// is one that CreateProcessW resolves to the shim.
enum class ProgramName { bare, quoted, quoted_then_text, quoted_then_quotes, then_tab };
constexpr ProgramName program_names[] = {ProgramName::bare, ProgramName::quoted,
                                         ProgramName::quoted_then_text,
                                         ProgramName::quoted_then_quotes, ProgramName::then_tab};

std::u16string written(ProgramName form, const std::u16string& program) {
    switch (form) {
    case ProgramName::bare:
        return program;
    case ProgramName::quoted:
        return u"\"" + program + u"\"";
    case ProgramName::quoted_then_text:
        return u"\"" + program + u"\"x";
    case ProgramName::quoted_then_quotes:
        return u"\"" + program + u"\"\"\"";
    case ProgramName::then_tab:
        return program + u"\t";
    }
    return program;
}

struct Rest {
    std::string name;
    std::u16string text;
};

const char16_t* const metacharacters = u"%&|<>^\n\r";

std::vector<Rest> hostile_rests(Dice& dice) {
    std::vector<Rest> rests;
    auto add = [&](std::string name, std::u16string text) {
        rests.push_back({std::move(name), std::move(text)});
    };
    // Every run of quotes and spaces up to four units, alone and before an
    // argument.
    for (size_t length = 1; length <= 4; ++length) {
        for (uint32_t pattern = 0; pattern < (1u << length); ++pattern) {
            std::u16string run;
            for (size_t i = 0; i < length; ++i) run += (pattern >> i & 1) ? u'"' : u' ';
            add("quotes and spaces", run);
            add("quotes and spaces before an argument", run + u"a b");
        }
    }
    const std::u16string quoting = u"  \"\"\"\\ab";
    for (int i = 0; i < 20; ++i) {
        std::u16string text;
        for (uint32_t count = 5 + dice.below(26); count > 0; --count) {
            text += quoting[dice.below(static_cast<uint32_t>(quoting.size()))];
        }
        add("mixed quotes, spaces and backslashes", text);
    }
    for (std::u16string tabs : {u"\t", u"\tx", u" \tx", u"\t x", u" x\ty", u" \"\t\" x", u"\t\t \t",
                                u" a\t\tb ", u"\t\"a b\" c", u"\t  \t"}) {
        add("tabs", tabs);
    }
    for (const char16_t* unit = metacharacters; *unit; ++unit) {
        add("a metacharacter in an argument", u" a" + std::u16string(1, *unit) + u"b");
        add("a metacharacter in quotes", u" \"" + std::u16string(1, *unit) + u"\"");
    }
    for (std::u16string other : {u" %PATH%", u" a^&b", u" \"x\" & y", u" !x!", u" (a)", u" a;b",
                                 u" a=b", u" a,b", u" ~x", u" \u017c\u0125", u" \u4e2d|"}) {
        add("characters cmd.exe reads", other);
    }
    // Random units from what command lines find hard: separators, quotes,
    // controls, metacharacters, units beyond ASCII and lone surrogates.
    const std::u16string hostile =
        u"  \"\"\t\\\\%&|<>^\n\r!;=,()ab\u00e9\u4e2d\U0001F600\xD800\xDC00\xFFFF\x0001\x001B";
    for (int i = 0; i < 60; ++i) {
        std::u16string text;
        for (uint32_t count = dice.below(61); count > 0; --count) {
            text += hostile[dice.below(static_cast<uint32_t>(hostile.size()))];
        }
        add("random hostile units", text);
    }
    return rests;
}

// Long tails, each making an own command line of a chosen length with the
// program name in front, up to the longest there is. Their patterns keep
// the probe's escaped report of them well within its 64 KiB of output.
std::vector<Rest> long_rests(size_t program_units, Dice& dice) {
    const std::vector<std::u16string> patterns = {u"x", u"\"a b\" ", u"  \"\"", u"a\\\"b \\",
                                                  u"--opt=v\t"};
    std::vector<size_t> totals = {1000, 4096, 8192, 16384, 32000};
    for (size_t total = own_command_line_limit - 16; total <= own_command_line_limit; ++total) {
        totals.push_back(total);
    }
    std::vector<Rest> rests;
    for (size_t total : totals) {
        const std::u16string& pattern = dice.pick(patterns);
        std::u16string text = u" ";
        while (text.size() < total - program_units) text += pattern;
        text.resize(total - program_units);
        // A space at the very end of the tail would be kept; a letter keeps
        // the long tail's last unit plain.
        text.back() = u'z';
        rests.push_back({"a long tail, " + std::to_string(total) + " units in all", text});
    }
    return rests;
}

// ---- Running and judging

std::string shown_briefly(const std::u16string& text) {
    std::string out = shown(text);
    return out.size() > 300 ? out.substr(0, 300) + "... (" + std::to_string(text.size()) + " units)"
                            : out;
}

std::string hex_of(const std::string& bytes) {
    std::string out;
    char digits[4];
    for (size_t i = 0; i < bytes.size() && i < 96; ++i) {
        std::snprintf(digits, sizeof digits, "%02X", static_cast<unsigned char>(bytes[i]));
        out += digits;
    }
    return bytes.size() > 96 ? out + "... (" + std::to_string(bytes.size()) + " bytes)" : out;
}

// How a run ended, as the storm counts it: the probe, one of the twelve
// reports (by its kind), or what must never be (in capitals).
std::string ending_of(const wine::BatchRun& run) {
    if (run.timed_out) return "HUNG";
    if (!run.exit_code) {
        return "NOT STARTED (CreateProcessW error " +
               std::to_string(run.create_process_error.value_or(0)) + ")";
    }
    if (*run.exit_code >= exception_status_floor) {
        char status[16];
        std::snprintf(status, sizeof status, "0x%08X", *run.exit_code);
        return std::string("CRASHED (") + status + ")";
    }
    if (!run.standard_output.empty()) return "the probe ran";
    if (*run.exit_code != 255) return "SOMETHING ELSE";
    // The report of interpreter_not_found with no name, split where the
    // name goes.
    std::string empty_name = interpreter_not_found_report("");
    size_t name_at = report_prefix.count + interpreter_opening.count;
    std::string opening = empty_name.substr(0, name_at);
    std::string closing = empty_name.substr(name_at);
    const std::string& report = run.standard_error;
    for (int number = 0; number < failure_code_count; ++number) {
        FailureCode code = static_cast<FailureCode>(number);
        bool matches = code == FailureCode::interpreter_not_found
                           ? report.size() >= empty_name.size() &&
                                 report.size() - empty_name.size() <= shown_name_units &&
                                 report.starts_with(opening) && report.ends_with(closing)
                           : report == report_of(code);
        if (matches) return kind_name_of(code);
    }
    return "SOMETHING ELSE";
}

bool is_one_of_the_allowed_endings(const std::string& ending) {
    return !ending.empty() && !(ending[0] >= 'A' && ending[0] <= 'Z');
}

// Empty when the run ended in a way the prediction allows; otherwise what
// was expected. With `probe_must_run` only the first attempt starting the
// probe is allowed, as the storm's trees make sure it can.
std::string disagreement(const wine::BatchRun& run, const ShimPrediction& prediction,
                         const std::u16string& directory, bool probe_must_run) {
    auto failed_with = [&](const std::string& report) {
        return run.standard_error == report && run.standard_output.empty() && run.exit_code == 255u;
    };
    auto probe_saw = [&](const std::u16string& command_line) {
        return run.standard_output ==
                   probe_output(ProbeSaw{wine::as_wine_passes(command_line), directory}) &&
               run.standard_error.empty() && run.exit_code == probe_exit_code;
    };
    if (prediction.report) {
        if (failed_with(*prediction.report)) return "";
        return "expected the report\n" + *prediction.report;
    }
    if (probe_saw(prediction.child_command_line)) return "";
    std::string expected =
        "expected the probe to see " + shown_briefly(prediction.child_command_line);
    if (probe_must_run) return expected;
    if (prediction.retry_command_line) {
        if (probe_saw(*prediction.retry_command_line)) return "";
        expected += "\n or, on the retry, " + shown_briefly(*prediction.retry_command_line);
    }
    for (const std::string& report : prediction.launch_reports) {
        if (failed_with(report)) return "";
        expected += "\n or the report " + report.substr(0, report.find('\n'));
    }
    return expected;
}

std::string described(const Input& input, const wine::BatchRun& run, const std::string& ending,
                      const std::string& expected) {
    return input.name + "\n  bin metadata: " + hex_of(input.metadata) +
           "\n  command line: " + shown_briefly(input.command_line) + "\n  ended as: " + ending +
           ", exit code " + (run.exit_code ? std::to_string(*run.exit_code) : "none") +
           "\n  standard output: " + run.standard_output.substr(0, 300) +
           "\n  standard error: " + run.standard_error.substr(0, 300) + "\n  " + expected + "\n";
}

unsigned drivers_at_once() {
    unsigned cores = std::thread::hardware_concurrency();
    return std::clamp(cores, 1u, 8u);
}

class Storm : public WineTest {
protected:
    void SetUp() override {
        WineTest::SetUp();
        // The predictions carry the addresses the host logic was built with,
        // the real reports those of the image.
        ShimPrediction empty_file =
            predict_shim("", u"C:\\p\\node_modules\\.bin\\tool.exe", u"tool");
        ASSERT_EQ(empty_file.report, report_of(FailureCode::metadata_invalid))
            << "the host logic and the shim image were built with different addresses";
        options_.environment["PROBE_EXIT"] = std::to_string(probe_exit_code);
        // Copies of the probe stand for node, pel and a plain interpreter.
        options_.environment["WINEPATH"] =
            narrow(dos_path_of(program_directory("path", {"node.exe", "pel.exe", "probe.exe"})));
    }

    // A copy of the tree's shim under another name, with its own bin
    // metadata beside it.
    static std::u16string add_shim(const ShimTree& tree, const std::string& name,
                                   const std::string& metadata) {
        fs::path shim = tree.shim().parent_path() / (name + ".exe");
        fs::copy_file(tree.shim(), shim);
        write_file(tree.shim().parent_path() / (name + ".pelx"), metadata);
        return dos_path_of(shim);
    }

    // Runs every input through the real shim, checks each against what the
    // shim's logic allows, and prints how many ended each way. Gives the tally.
    std::map<std::string, size_t> run_storm(const std::string& title,
                                            const std::vector<Input>& inputs, bool probe_must_run) {
        std::vector<ShimPrediction> predictions;
        std::vector<std::u16string> command_lines;
        for (const Input& input : inputs) {
            predictions.push_back(
                predict_shim(input.metadata, input.image_path, input.command_line));
            command_lines.push_back(input.command_line);
        }
        wine::BatchOptions batch;
        batch.run = options_;
        batch.drivers = drivers_at_once();
        std::vector<wine::BatchRun> runs =
            wine::run_batch_through_driver(command_lines, scratch(), "batch", batch);

        // Wine now and then fails to start a process while many start at
        // once: CreateProcessW gives ERROR_INTERNAL_ERROR, the new process
        // having died before it was set up. Where the driver's start failed
        // so, the batch has made the run again; where the shim's did, the
        // shim, rightly, reports create_process_failed where the probe
        // should have run. Such runs are made once more, alone, and judged
        // on that second run; a shim at fault fails it the same way again.
        std::vector<size_t> again;
        for (size_t i = 0; i < inputs.size(); ++i) {
            bool probe_refused =
                !predictions[i].report &&
                ending_of(runs[i]) == kind_name_of(FailureCode::create_process_failed) &&
                probe_must_run;
            if (probe_refused) again.push_back(i);
        }
        if (!again.empty()) {
            std::vector<std::u16string> lines;
            for (size_t i : again) lines.push_back(command_lines[i]);
            wine::BatchOptions alone = batch;
            alone.drivers = 1;
            std::vector<wine::BatchRun> second =
                wine::run_batch_through_driver(lines, scratch(), "again", alone);
            for (size_t k = 0; k < again.size(); ++k) runs[again[k]] = second[k];
        }

        std::map<std::string, size_t> tally;
        std::vector<std::string> disagreements;
        size_t disagreeing = 0;
        for (size_t i = 0; i < inputs.size(); ++i) {
            std::string ending = ending_of(runs[i]);
            ++tally[ending];
            std::string expected =
                disagreement(runs[i], predictions[i], dos_path_of(scratch()), probe_must_run);
            if (!is_one_of_the_allowed_endings(ending) && expected.empty()) {
                expected = "expected the probe or one of the twelve reports";
            }
            if (expected.empty()) continue;
            if (++disagreeing <= disagreements_shown) {
                disagreements.push_back(described(inputs[i], runs[i], ending, expected));
            }
        }

        std::cout << title << ": " << inputs.size() << " inputs through the real shim, "
                  << batch.drivers << " drivers at once\n";
        for (const auto& [ending, count] : tally) {
            std::cout << "  " << std::left << std::setw(28) << ending << std::right << std::setw(5)
                      << count << "\n";
        }
        std::cout << "  made again after Wine failed to start a process: " << again.size() << "\n";
        std::cout << "  disagreeing with the shim's own logic: " << disagreeing << "\n";

        for (const auto& [ending, count] : tally) {
            EXPECT_TRUE(is_one_of_the_allowed_endings(ending)) << count << " runs " << ending;
        }
        EXPECT_EQ(disagreeing, 0u) << "the first of them:\n"
                                   << [&] {
                                          std::string all;
                                          for (const std::string& text : disagreements) all += text;
                                          return all;
                                      }();
        return tally;
    }

    RunOptions options_;
};

TEST_F(Storm, BrokenBinMetadataEndsInTheProbeOrAnExactReport) {
    Dice dice(storm_seed);
    ShimTree tree = make_tree("tree");
    fs::create_directories(tree.project / "elsewhere");
    fs::copy_file(PEL_PROBE_IMAGE, tree.project / "elsewhere" / "probe.exe");

    std::vector<Input> inputs;
    for (NamedFile& broken : broken_metadata(tree, dice)) {
        std::u16string image = add_shim(tree, "m" + std::to_string(inputs.size()), broken.bytes);
        inputs.push_back(
            {broken.name, std::move(broken.bytes), image, image + u" --flag \"a b\" c\\"});
    }
    std::map<std::string, size_t> tally =
        run_storm("bin metadata storm", inputs, /*probe_must_run=*/false);

    // The storm reached both ends and the decoder's two failures.
    EXPECT_GT(tally["the probe ran"], 0u);
    EXPECT_GT(tally["metadata_invalid"], 0u);
    EXPECT_GT(tally["metadata_out_of_bounds"], 0u);
}

TEST_F(Storm, HostileCommandLinesForwardExactlyTheTailOrEndInAnExactReport) {
    Dice dice(storm_seed + 1);
    ShimTree tree = make_tree("tree");
    MetadataSpec cmd_file;
    cmd_file.target = u"pkg\\run.cmd";
    cmd_file.has_interpreter = true;
    cmd_file.interpreter = u"probe";
    // The probe itself, and the probe as the interpreter of a .cmd target,
    // whose tail the shim must refuse when it holds a cmd.exe metacharacter.
    struct Shim {
        std::string metadata;
        std::u16string image;
    };
    std::vector<Shim> shims;
    for (const std::string& metadata : {metadata_bytes(probe_target()), metadata_bytes(cmd_file)}) {
        std::u16string image = add_shim(tree, shims.empty() ? "a" : "c", metadata);
        shims.push_back({metadata, image});
    }

    std::vector<Input> inputs;
    auto add = [&](const Shim& shim, ProgramName form, const Rest& rest) {
        std::u16string command_line = written(form, shim.image) + rest.text;
        ASSERT_LE(command_line.size(), own_command_line_limit) << rest.name;
        inputs.push_back({rest.name, shim.metadata, shim.image, command_line});
    };
    std::vector<Rest> rests = hostile_rests(dice);
    for (size_t i = 0; i < rests.size(); ++i) {
        ProgramName form = program_names[i % std::size(program_names)];
        // CreateProcessW ends a bare program name at a space or a tab only,
        // so a rest that starts otherwise follows a quoted one.
        const std::u16string& text = rests[i].text;
        if (form == ProgramName::bare && !text.empty() && text[0] != u' ' && text[0] != u'\t') {
            form = ProgramName::quoted;
        }
        for (const Shim& shim : shims) add(shim, form, rests[i]);
    }
    for (const Shim& shim : shims) {
        for (ProgramName form : {ProgramName::bare, ProgramName::quoted}) {
            for (const Rest& rest : long_rests(written(form, shim.image).size(), dice)) {
                add(shim, form, rest);
            }
        }
    }
    std::map<std::string, size_t> tally =
        run_storm("hostile command line storm", inputs, /*probe_must_run=*/true);

    EXPECT_GT(tally["the probe ran"], 0u);
    EXPECT_GT(tally["unsafe_cmd_argument"], 0u);
    // Tails so long that the child's command line no longer fits.
    EXPECT_GT(tally["metadata_out_of_bounds"], 0u);
}

}  // namespace
}  // namespace e2e
