// The whole run of the shim, shim_main, in the scripted process: a
// fuzzed image path, command line, bin metadata file (its presence, the
// statuses of the open and the read, and its content) and the outcome of
// both CreateProcessW attempts. A reference run predicts every system call
// by name, the exit code, the bytes on standard error and the command line
// of every attempt, and the real run must match it.
//
// Input, in order (fuzz_input.h):
//   byte  image form: the directory the image path starts with (an index into
//         image_prefixes), an odd Length, a null Buffer
//   byte  command-line form: an odd Length, a null Buffer
//   byte  file form: how the open ends (the open status below where it is
//         open_status), how the read ends (the read status below from
//         read_status on), assembled content
//   byte  assembled content: the flag bits, the closing quote after the target
//   byte  launch form: how the first and the second attempt end (a start
//         ends the child with its value; a refusal gives its value as the last
//         error), the exit code cannot be read, standard error is a console,
//         standard error is null, standard input and output are null
//         (each bit is named in shim_main_form, fuzz_input.h)
//   u32   open status, read status, first attempt's value, second's value
//   text  the image path after its directory, the command line, the
//         target and the interpreter text of assembled content
//   rest  the content itself, unless it is assembled

#include <algorithm>
#include <cstdio>
#include <memory>

#include "fuzz_input.h"
#include "lib/scripted/scripted_process.h"
#include "lib/text/text_helpers.h"
#include "lib/text/utf16le.h"
#include "reference.h"
#include "src/launch/bin_metadata.h"
#include "src/launch/run_sequence.h"

namespace {

// Length counts bytes in 16 bits, and an odd Length is one of the cases.
constexpr size_t longest_parameter_units = unicode_string_units;
constexpr NTSTATUS no_such_file = STATUS_OBJECT_NAME_NOT_FOUND;

const std::u16string image_prefixes[8] = {
    u"",
    u"C:\\p\\node_modules\\.bin\\",
    u"\\\\server\\share\\node_modules\\.bin\\",
    u"\\\\?\\C:\\p\\node_modules\\.bin\\",
    u"\\??\\C:\\p\\node_modules\\.bin\\",
    u"\\\\.\\C:\\p\\node_modules\\.bin\\",
    u"\\\\?\\UNC\\server\\share\\node_modules\\.bin\\",
    u"C:\\",
};

struct Parameter {
    std::u16string text;  // what the block's Buffer holds
    bool odd_length;
    bool null_buffer;

    std::u16string seen() const { return null_buffer ? u"" : text; }
};

struct Attempt {
    bool started;
    uint32_t value;  // the child's exit code, or the last error
};

struct Case {
    Parameter image, line;
    bool file_present;
    NTSTATUS open_status, read_status;
    std::string content;
    Attempt attempts[2];
    bool exit_code_readable, std_error_is_console;
    HANDLE std_input, std_output, std_error;
};

struct Expected {
    std::vector<std::string> calls;  // names only
    uint32_t exit_code = 0;
    std::string std_error;
    std::vector<std::u16string> started;  // up to the first NUL, as CreateProcessW reads them
};

std::string assembled_content(FuzzInput& input, uint8_t form) {
    std::u16string target = input.text(reference::metadata_buffer_units);
    std::u16string interpreter = input.text(reference::metadata_buffer_units);
    BinFlags flags = flags_magic | (form & form_flag_bits);
    size_t target_path_units = target.size();
    if (form & shim_main_form::closing_quote) {
        target.push_back(u'"');
    } else if (target_path_units > 0) {
        --target_path_units;
    }
    std::u16string units = target + u'\0';
    if (flags & has_interpreter) {
        uint32_t target_bytes = static_cast<uint32_t>(target_path_units * 2);
        uint32_t interpreter_bytes = static_cast<uint32_t>(interpreter.size() * 2);
        units += interpreter;
        for (uint32_t length : {target_bytes, interpreter_bytes}) {
            units.push_back(static_cast<char16_t>(length & 0xFFFF));
            units.push_back(static_cast<char16_t>(length >> 16));
        }
    }
    units.push_back(flags);
    return utf16le_bytes(units);
}

Case case_of(const uint8_t* data, size_t size) {
    FuzzInput input(data, size);
    uint8_t image_form = input.byte(), line_form = input.byte(), file_form = input.byte();
    uint8_t content_form = input.byte(), launch_form = input.byte();
    uint32_t open_value = input.u32(), read_value = input.u32();
    uint32_t values[2] = {input.u32(), input.u32()};

    namespace form = shim_main_form;
    Case c;
    const std::u16string& prefix = image_prefixes[image_form & form::image_prefix_bits];
    c.image = {prefix + input.text(longest_parameter_units - prefix.size()),
               (image_form & form::odd_length) != 0, (image_form & form::null_buffer) != 0};
    c.line = {input.text(longest_parameter_units), (line_form & form::odd_length) != 0,
              (line_form & form::null_buffer) != 0};

    switch (file_form & form::outcome_bits) {
    case form::opens:
        c.file_present = true, c.open_status = STATUS_SUCCESS;
        break;
    case form::no_such_file:
        c.file_present = false, c.open_status = no_such_file;
        break;
    default:
        c.file_present = true, c.open_status = static_cast<NTSTATUS>(open_value);
        break;
    }
    switch (file_form >> form::read_shift & form::outcome_bits) {
    case form::reads_content:
        c.read_status = STATUS_SUCCESS;
        break;
    case form::end_of_file:
        c.read_status = STATUS_END_OF_FILE;
        break;
    default:
        c.read_status = static_cast<NTSTATUS>(read_value);
        break;
    }
    c.content =
        file_form & form::assembled_content ? assembled_content(input, content_form) : input.rest();

    for (int attempt = 0; attempt < 2; ++attempt) {
        switch (launch_form >> (form::attempt_shift * attempt) & form::outcome_bits) {
        case form::starts:
            c.attempts[attempt] = {true, values[attempt]};
            break;
        case form::not_found:
            c.attempts[attempt] = {false, ERROR_FILE_NOT_FOUND};
            break;
        case form::elevation_required:
            c.attempts[attempt] = {false, ERROR_ELEVATION_REQUIRED};
            break;
        default:
            c.attempts[attempt] = {false, values[attempt]};
            break;
        }
    }
    c.exit_code_readable = !(launch_form & form::exit_code_unreadable);
    c.std_error_is_console = (launch_form & form::std_error_is_console) != 0;
    c.std_error = launch_form & form::null_std_error ? nullptr : reinterpret_cast<HANDLE>(0x18);
    bool null_in_out = (launch_form & form::null_std_input_and_output) != 0;
    c.std_input = null_in_out ? nullptr : reinterpret_cast<HANDLE>(0x10);
    c.std_output = null_in_out ? nullptr : reinterpret_cast<HANDLE>(0x14);
    return c;
}

std::u16string up_to_nul(const std::u16string& text) { return text.substr(0, text.find(u'\0')); }

Expected expected_run(const Case& c) {
    Expected e;
    auto fail = [&](FailureCode code, const std::u16string& name = u"") {
        e.calls.push_back("GetConsoleMode");
        if (c.std_error_is_console) e.calls.push_back("SetConsoleMode");
        e.calls.insert(e.calls.end(), reference::report_writes(code, name), "NtWriteFile");
        e.calls.push_back("RtlExitUserProcess");
        e.exit_code = 255;
        if (c.std_error != nullptr) e.std_error = reference::report(code, name);
        return e;
    };
    std::u16string image = c.image.seen(), line = c.line.seen();

    std::optional<std::u16string> path = reference::metadata_path(image);
    if (!path) return fail(FailureCode::metadata_open_failed);
    e.calls.push_back("NtCreateFile");
    if (!c.file_present || c.open_status == no_such_file)
        return fail(FailureCode::metadata_not_found);
    if (c.open_status != STATUS_SUCCESS) return fail(FailureCode::metadata_open_failed);

    std::u16string tail = line.substr(reference::tail_start(line));
    std::optional<size_t> dir_length = reference::node_modules_dir_length(image);
    if (!dir_length) return fail(FailureCode::node_modules_dir_not_found);

    e.calls.push_back("NtReadFile");
    size_t read_bytes = 0;
    if (c.read_status == STATUS_SUCCESS) {
        read_bytes = std::min<size_t>(c.content.size(), metadata_read_limit_bytes);
    } else if (c.read_status != STATUS_END_OF_FILE) {
        return fail(FailureCode::metadata_read_failed);
    }
    e.calls.push_back("NtClose");
    std::u16string units(read_bytes % 2 ? 0 : read_bytes / 2, u'\0');
    for (size_t i = 0; i < units.size(); ++i) {
        units[i] = static_cast<char16_t>(static_cast<uint8_t>(c.content[2 * i]) |
                                         static_cast<uint8_t>(c.content[2 * i + 1]) << 8);
    }

    reference::Decoded decoded = reference::decode(units.data(), units.size());
    if (!decoded.accepted) return fail(decoded.failure);
    reference::Assembled assembled = reference::command_line(
        units.substr(decoded.interpreter_start, decoded.interpreter_units),
        units.substr(0, decoded.target_units), image.substr(0, *dir_length), tail, decoded.flags);
    if (!assembled.accepted) return fail(assembled.failure);

    e.calls.push_back("SetConsoleCtrlHandler");
    std::u16string current = assembled.line;
    for (int attempt = 0; attempt < 2; ++attempt) {
        e.calls.push_back("CreateProcessW");
        e.started.push_back(up_to_nul(current));
        if (c.attempts[attempt].started) {
            for (const char* call : {"WaitForSingleObject", "GetExitCodeProcess", "NtClose",
                                     "NtClose", "RtlExitUserProcess"}) {
                e.calls.push_back(call);
            }
            e.exit_code = c.exit_code_readable ? c.attempts[attempt].value : 255;
            return e;
        }
        e.calls.push_back("GetLastError");
        uint32_t error = c.attempts[attempt].value & 0xFFFF;
        if (error == ERROR_ELEVATION_REQUIRED) return fail(FailureCode::elevation_required);
        if (error != ERROR_FILE_NOT_FOUND) return fail(FailureCode::create_process_failed);
        if (!(decoded.flags & has_interpreter)) return fail(FailureCode::executable_not_found);
        if (attempt == 1) return fail(FailureCode::runtime_not_installed);
        if ((decoded.flags & interpreter_is_node) && assembled.line.size() >= 5) {
            current = u"pel" + assembled.line.substr(4);  // "node ..." read from "pel ..."
            continue;
        }
        if (decoded.flags & interpreter_is_runtime) return fail(FailureCode::runtime_not_installed);
        return fail(FailureCode::interpreter_not_found,
                    reference::interpreter_name(assembled.line));
    }
    std::abort();  // the second attempt always ends the run
}

// A block of exactly the text's size, so that a read past the end of the
// parameter is an overflow.
std::unique_ptr<char16_t[]> exact_copy(const std::u16string& text) {
    std::unique_ptr<char16_t[]> units(new char16_t[text.size()]);
    std::copy(text.begin(), text.end(), units.get());
    return units;
}

void describe(UNICODE_STRING& string, const Parameter& parameter, char16_t* units) {
    string.Length = static_cast<USHORT>(parameter.text.size() * 2 + (parameter.odd_length ? 1 : 0));
    string.MaximumLength = string.Length;
    string.Buffer = units;
    if (parameter.null_buffer) {
        string.Length = parameter.odd_length ? 1 : 0;
        string.Buffer = nullptr;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Case c = case_of(data, size);
    std::optional<std::u16string> path = reference::metadata_path(c.image.seen());

    ProcessScript scenario;
    scenario.image_path = c.image.text;
    scenario.command_line = c.line.text;
    scenario.std_input = c.std_input;
    scenario.std_output = c.std_output;
    scenario.std_error = c.std_error;
    scenario.std_error_is_console = c.std_error_is_console;
    scenario.console_mode = 0x3;
    scenario.exit_code_readable = c.exit_code_readable;
    if (c.file_present && path) {
        scenario.files.push_back(ScriptedFile{*path, c.content, c.open_status, c.read_status});
    }
    for (const Attempt& attempt : c.attempts) {
        scenario.launches.push_back(attempt.started ? ScriptedLaunch::starts(attempt.value)
                                                    : ScriptedLaunch::fails(attempt.value));
    }
    std::unique_ptr<char16_t[]> image_units = exact_copy(c.image.text);
    std::unique_ptr<char16_t[]> line_units = exact_copy(c.line.text);
    scenario.adjust_parameters = [&](RTL_USER_PROCESS_PARAMETERS& parameters) {
        describe(parameters.ImagePathName, c.image, image_units.get());
        describe(parameters.CommandLine, c.line, line_units.get());
    };

    std::vector<std::string> calls;
    scenario.observe_call = [&calls](const std::string& call) { calls.push_back(call); };
    ScriptedRun run = run_scripted_process(scenario, [] { shim_main(); });
    Expected expected = expected_run(c);

    // Exactly one exit, as the last call, with 255 or the child's code.
    std::vector<std::string> names;
    for (const std::string& call : calls) names.push_back(call.substr(0, call.find(' ')));
    FUZZ_REQUIRE(std::count(names.begin(), names.end(), "RtlExitUserProcess") == 1);
    FUZZ_REQUIRE(names.back() == "RtlExitUserProcess");
    size_t last_attempt = run.started.size() - 1;
    bool child_ran = !run.started.empty() && c.attempts[last_attempt].started;
    FUZZ_REQUIRE(run.exit_code == 255 ||
                 (child_ran && run.exit_code == c.attempts[last_attempt].value));
    // A child's run writes nothing; a failure writes its report.
    FUZZ_REQUIRE(child_ran == (std::count(names.begin(), names.end(), "NtWriteFile") == 0));

    if (names != expected.calls) {
        std::fprintf(stderr, "the run made these calls:\n");
        for (const std::string& call : calls) std::fprintf(stderr, "  %s\n", call.c_str());
        std::fprintf(stderr, "the reference expects:\n");
        for (const std::string& call : expected.calls) std::fprintf(stderr, "  %s\n", call.c_str());
    }
    FUZZ_REQUIRE(names == expected.calls);
    FUZZ_REQUIRE(run.exit_code == expected.exit_code);
    FUZZ_REQUIRE(run.started == expected.started);
    // A failure shows exactly one of the twelve reports; a child's run shows none.
    FUZZ_REQUIRE(run.std_error_bytes == expected.std_error);
    if (!run.std_error_bytes.empty())
        FUZZ_REQUIRE(reference::plain_report_text(run.std_error_bytes));

    for (size_t i = 0; i < calls.size(); ++i) {
        const std::string& call = calls[i];
        if (names[i] == "NtCreateFile") {
            // The NT path the image path gives, with a cleared handle.
            FUZZ_REQUIRE(path && call.rfind("NtCreateFile " + utf8_of(*path) +
                                                " handle=0x0 access=0x120089 oa.Length=48 ",
                                            0) == 0);
        } else if (names[i] == "CreateProcessW") {
            // The child gets the shim's own standard handles, inherited.
            std::string handles = " si.handles=" + record_hex(c.std_input) + "," +
                                  record_hex(c.std_output) + "," + record_hex(c.std_error);
            FUZZ_REQUIRE(call.size() >= handles.size() &&
                         call.compare(call.size() - handles.size(), handles.size(), handles) == 0);
            FUZZ_REQUIRE(call.find(" inherit=1 flags=0x0 ") != std::string::npos);
        } else if (names[i] == "SetConsoleMode") {
            FUZZ_REQUIRE(call == "SetConsoleMode handle=" + record_hex(c.std_error) + " mode=0x7");
        }
    }
    return 0;
}
