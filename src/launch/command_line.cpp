#include "src/launch/command_line.h"

#include "src/common/ascii_fold.h"
#include "src/launch/run_sequence.h"
#include "src/report/error_output.h"

WideSlice skip_program_name(WideSlice own_command_line) {
    const char16_t* line = own_command_line.units;
    size_t count = own_command_line.count;
    bool quoted = false;
    for (size_t position = 0; position < count; ++position) {
        char16_t unit = line[position];
        bool has_next = count - position >= 2;
        if (unit == u'"') {
            // A doubled quote inside a quoted stretch ends the stretch.
            if (quoted && has_next && line[position + 1] == u'"') ++position;
            quoted = !quoted;
        } else if (!quoted && unit == u' ' && has_next && line[position + 1] != u' ') {
            return WideSlice{line + position, count - position};
        }
    }
    return WideSlice{line + count, 0};
}

bool prefix_through_last_backslash(WideSlice text, WideSlice* prefix) {
    for (size_t index = text.count; index > 0; --index) {
        if (text.units[index - 1] == u'\\') {
            *prefix = WideSlice{text.units, index};
            return true;
        }
    }
    return false;
}

WideSlice node_modules_dir_of(WideSlice image_path) {
    WideSlice own_dir;
    WideSlice parent_dir;
    if (!prefix_through_last_backslash(image_path, &own_dir) ||
        !prefix_through_last_backslash(WideSlice{own_dir.units, own_dir.count - 1}, &parent_dir)) {
        fail_with(FailureCode::node_modules_dir_not_found);
    }
    return parent_dir;
}

CommandLine build_command_line(const BinMetadata& metadata, WideSlice node_modules_dir,
                               WideSlice argument_tail, char16_t* command_line_buffer) {
    // The opening quote is the shim's; the closing one comes with the target.
    // The quote and the terminating NUL are the two units of one constant.
    static constexpr char16_t quote_and_nul[] = u"\"";
    WideSlice prefix = node_modules_dir;
    if (metadata.flags & no_node_modules_prefix) prefix.count = 0;
    WideSlice parts[] = {
        metadata.interpreter, WideSlice{quote_and_nul, 1},    prefix, metadata.target,
        argument_tail,        WideSlice{quote_and_nul + 1, 1}};
    stage_handed_on(Operation::build_command_line, parts, 6);
    CommandLine command_line;  // its count is set by concat_wide
    command_line.units = command_line_buffer;
    if (!concat_wide(parts, 6, command_line_buffer, command_line_units, &command_line.count)) {
        fail_with(FailureCode::metadata_out_of_bounds);
    }
    // The closing quote is a fact of the file, yet it is checked here, for the
    // order of the checks: a command line that does not fit is out of bounds
    // whether or not its target ends in the quote, and a missing quote is
    // reported before any metacharacter, whose test below takes the quote as
    // the last unit of ".cmd"" and ".bat"".
    if (metadata.flags & has_interpreter) {
        if (metadata.target.count == 0 ||
            metadata.target.units[metadata.target.count - 1] != u'"') {
            fail_with(FailureCode::metadata_invalid);
        }
    }
    // Any .cmd or .bat target runs through cmd.exe, interpreter or not.
    check_cmd_arguments(metadata.target, argument_tail);
    return command_line;
}

void check_cmd_arguments(WideSlice target, WideSlice argument_tail) {
    constexpr size_t pattern_units = 5;
    if (target.count < pattern_units) return;
    static constexpr char patterns[2][pattern_units] = {{'.', 'c', 'm', 'd', '"'},
                                                        {'.', 'b', 'a', 't', '"'}};
    const char16_t* ending = target.units + target.count - pattern_units;
    bool batch_file = false;
    for (const auto& pattern : patterns) {
        bool matches = true;
        for (size_t unit = 0; unit < pattern_units; ++unit) {
            char16_t folded = ascii_lower(ending[unit]);
            // The whole unit is compared: one above U+00FF never matches,
            // whatever its low byte.
            if (folded != static_cast<char16_t>(pattern[unit])) matches = false;
        }
        if (matches) {
            batch_file = true;
            break;
        }
    }
    if (!batch_file) return;
    for (size_t unit = 0; unit < argument_tail.count; ++unit) {
        switch (argument_tail.units[unit]) {
        case u'\n':
        case u'\r':
        case u'%':
        case u'&':
        case u'<':
        case u'>':
        case u'^':
        case u'|':
            fail_with(FailureCode::unsafe_cmd_argument);
        default:
            break;
        }
    }
}
