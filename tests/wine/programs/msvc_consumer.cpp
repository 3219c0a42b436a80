// msvc_consumer.exe: a caller of libpelshim-1.dll as a program built with the
// MSVC toolchain meets it: compiled for the MSVC target and linked by
// lld-link against the release's import library libpelshim-1.lib, with no C
// run-time. It calls the library through the header as it is, one line on
// standard output for what each call gave, and links the tree it is given.
//
// msvc_consumer.exe NODE_MODULES
//   NODE_MODULES is a DOS path in ASCII; the shims get the x64 image the
//   library carries. The exit code is the last call's status.

#include <pel_shim.h>

#include "windows_programs/program_support.h"

namespace {

Output output;

constexpr size_t path_bytes = 4096;
char16_t word[path_bytes];
char node_modules[path_bytes];

void line(const char* label, const char* text) {
    output.text(label);
    output.text(" ");
    output.text(text ? text : "(null)");
    output.text("\n");
}

void hex_line(const char* label, uint32_t value) {
    output.text(label);
    output.text(" 0x");
    for (int shift = 12; shift >= 0; shift -= 4)
        output.byte("0123456789ABCDEF"[value >> shift & 0xF]);
    output.text("\n");
}

void print_record(void* context, const pel_shim_record* record) {
    ++*static_cast<size_t*>(context);
    output.text(record->outcome_name);
    output.text(" ");
    output.text(record->command ? record->command : "-");
    output.text("\n");
}

[[noreturn]] void end(int status) {
    output.write_to(GetStdHandle(STD_OUTPUT_HANDLE));
    ExitProcess(static_cast<DWORD>(status));
}

// The path, which the test gives in ASCII, as the UTF-8 the library takes.
bool ascii_of(const char16_t* units, char* text, size_t capacity) {
    size_t count = 0;
    for (; units[count]; ++count) {
        if (units[count] >= 0x80 || count + 1 >= capacity) return false;
        text[count] = static_cast<char>(units[count]);
    }
    text[count] = 0;
    return true;
}

}  // namespace

extern "C" [[noreturn]] void msvc_consumer_entry() {
    const char16_t* command_line = GetCommandLineW();
    if (!next_word(command_line, word, path_bytes) || !next_word(command_line, word, path_bytes) ||
        !ascii_of(word, node_modules, path_bytes)) {
        output.text("usage: msvc_consumer NODE_MODULES (an ASCII path)\n");
        end(PEL_SHIM_INVALID_ARGUMENT);
    }

    line("version", pel_shim_version());
    line("header_version", PEL_SHIM_VERSION_STRING);
    output.text("abi_version ");
    output.decimal(static_cast<uint64_t>(pel_shim_abi_version()));
    output.text("\n");
    line("status_name", pel_shim_status_name(PEL_SHIM_REFUSED));

    pel_shim_metadata metadata = PEL_SHIM_METADATA_INIT;
    metadata.target = "tool\\cli.js";
    metadata.interpreter = "node";
    metadata.flags = PEL_SHIM_FLAG_INTERPRETER_IS_NODE;
    unsigned char* bytes = nullptr;
    size_t size = 0;
    char* message = nullptr;
    line("encode", pel_shim_status_name(pel_shim_encode(&metadata, &bytes, &size, &message)));
    output.text("encoded ");
    output.decimal(size);
    output.text(" bytes\n");

    pel_shim_result result = PEL_SHIM_RESULT_INIT;
    line("decode", pel_shim_status_name(pel_shim_decode(bytes, size, &result, nullptr)));
    line("decoded target", result.target);
    line("decoded interpreter", result.interpreter);
    hex_line("decoded flags", result.flags);
    pel_shim_result_free(&result);

    result = PEL_SHIM_RESULT_INIT;
    line("explain",
         pel_shim_status_name(pel_shim_explain(bytes, size, "C:\\p\\node_modules\\.bin\\tool.exe",
                                               "tool -v", &result, nullptr)));
    line("command_line", result.command_line);
    line("pel_retry", result.pel_retry);
    pel_shim_result_free(&result);
    pel_shim_free(bytes);

    metadata.target = "a\"b";
    bytes = nullptr;
    line("encode a quote",
         pel_shim_status_name(pel_shim_encode(&metadata, &bytes, &size, &message)));
    line("message", message);
    pel_shim_free(message);

    pel_shim_link_options options = PEL_SHIM_LINK_OPTIONS_INIT;
    size_t records = 0;
    message = nullptr;
    int status = pel_shim_link_tree(node_modules, &options, print_record, &records, &message);
    line("link_tree", pel_shim_status_name(status));
    output.text("records ");
    output.decimal(records);
    output.text("\n");
    if (message) line("message", message);
    pel_shim_free(message);
    end(status);
}
