// Writes the seed corpora of the fuzz targets, fuzz/corpus/<target>/seed-*:
// well-formed bin metadata from the project's writer, the command lines and
// launches of the usual runs, and the edge cases around them, each coded as
// its target reads input (fuzz_input.h, and the layout in each target).
//
//   make_seeds --write CORPUS_DIR   (re)write every seed
//   make_seeds --check CORPUS_DIR   fail when a seed differs or is not written here
//
// Inputs kept for faults found lie beside the seeds under other names and
// are left alone.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "fuzz_input.h"
#include "lib/format/metadata_writer.h"
#include "lib/text/utf16le.h"
#include "src/format/metadata_layout.h"
#include "src/platform/windows_services.h"
#include "src/report/failure.h"

namespace {

using Seeds = std::map<std::string, std::map<std::string, std::string>>;  // target, name, bytes

// An empty `interpreter` means that the target runs directly, and has_interpreter stays false. An
// encoding error ends the program here. main builds all the seeds before it opens the first file,
// so such an error leaves the corpus directory as it was.
std::string metadata(const std::u16string& target, const std::u16string& interpreter = u"",
                     bool node = false, bool runtime = false, bool no_prefix = false) {
    MetadataSpec spec;
    spec.target = target;
    spec.has_interpreter = !interpreter.empty();
    spec.interpreter = interpreter;
    spec.interpreter_is_node = node;
    spec.interpreter_is_runtime = runtime;
    spec.no_node_modules_prefix = no_prefix;
    std::string bytes, error;
    if (!encode_bin_metadata(spec, &bytes, &error)) {
        std::fprintf(stderr, "make_seeds: %s\n", error.c_str());
        std::exit(1);
    }
    return bytes;
}

// The units of a literal, NULs included.
template <size_t N>
std::u16string all_units(const char16_t (&literal)[N]) {
    // N counts the literal's own terminator, so N - 1 units keep an inner NUL at which a plain
    // pointer conversion would stop: the wide-name seed has five units, the last a NUL, and would
    // shrink to four.
    return std::u16string(literal, N - 1);
}

std::string units_of(const std::u16string& units) { return utf16le_bytes(units); }

// The seeds made with units_of() bypass the writer, because they need their units laid out by
// hand, down to files too short for what their flags announce.
void decode_seeds(std::map<std::string, std::string>& seeds) {
    seeds["seed-node"] = metadata(u"tool\\cli.js", u"node", true);
    seeds["seed-runtime"] = metadata(u"tool\\main.ts", u"pel", false, true);
    seeds["seed-node-and-runtime"] = metadata(u"a\\b.js", u"node --no-warnings", true, true);
    seeds["seed-sh"] = metadata(u"pkg\\bin\\run.sh", u"sh");
    seeds["seed-cmd"] = metadata(u"pkg\\run.CMD", u"cmd /d /s /c");
    seeds["seed-exe"] = metadata(u"pkg\\bin\\tool.exe");
    seeds["seed-no-prefix"] = metadata(u"C:\\tools\\tool.exe", u"", false, false, true);
    seeds["seed-non-ascii"] = metadata(u"p\\\u00e9\u4e2d\\x.js", u"node", true);
    seeds["seed-empty-target"] = metadata(u"");
    // The smallest files of each layout, and one unit short of them.
    constexpr char16_t bare = flags_magic;
    constexpr char16_t with_interpreter = flags_magic | has_interpreter;
    // A lone flags unit has no separator before it, which reference::decode() answers with
    // metadata_out_of_bounds. The two units of the next seed are enough: a target of 2 - 2 = 0
    // units.
    seeds["seed-flags-only"] = units_of({bare});
    seeds["seed-one-unit"] = units_of({u'"', bare});
    // A target that is its closing quote alone, its NUL, the interpreter "x",
    // the lengths 0 and 2.
    seeds["seed-smallest-interpreter"] = units_of({u'"', 0, u'x', 0, 0, 2, 0, with_interpreter});
    // Without the interpreter's unit seven units are left, one fewer than the quote, the NUL, one
    // interpreter unit, two 32-bit lengths and the flags need: 1 + 1 + 1 + 4 + 1 = 8.
    seeds["seed-interpreter-too-short"] = units_of({u'"', 0, 0, 0, 2, 0, with_interpreter});
    // Dropping the first byte, not the last, makes the size odd while the flags still end the
    // file.
    seeds["seed-odd-size"] = metadata(u"x.js").substr(1);
    // Exactly the metadata_read_limit_bytes the shim reads.
    seeds["seed-largest"] = metadata(std::u16string(32767, u'a'));
}

std::string line_input(const std::u16string& line) { return FuzzInputWriter().text(line).bytes(); }

// Each line asks where the argument tail starts. By reference::tail_start() that is the last space
// of the run after the program name: index 4 in the first line, 5 with two spaces, 6 with three.
void skip_seeds(std::map<std::string, std::string>& seeds) {
    seeds["seed-arguments"] = line_input(u"tool --fix a.js");
    seeds["seed-two-spaces"] = line_input(u"tool  a");
    seeds["seed-three-spaces"] = line_input(u"tool   b c");
    // The space at index 0 already starts the tail, so the program name is empty.
    seeds["seed-no-program"] = line_input(u" x");
    // No unit follows the last space, so the tail is empty. It is empty for the next line too,
    // since a tab does not end the program name; in `tool\t arg` the space after the tab does.
    seeds["seed-trailing-spaces"] = line_input(u"tool  ");
    seeds["seed-tab"] = line_input(u"tool\targ");
    seeds["seed-tab-space"] = line_input(u"tool\t arg");
    seeds["seed-quoted-program"] = line_input(u"\"C:\\Program Files\\x\\tool.exe\" a b");
    seeds["seed-quoted-argument"] = line_input(u"tool \"y z\"");
    // The quote at index 0 opens, and the doubled one at 2 and 3 closes and is stepped over as a
    // pair, so the space at index 5 is unquoted and starts the tail `b c" d` with itself in front.
    seeds["seed-doubled-quote"] = line_input(u"\"a\"\"b c\" d");
    // The first quote opens and the other two close as a pair, so the space at index 3 starts the
    // tail. With a fourth quote the stretch opens again, and that line has no tail.
    seeds["seed-three-quotes"] = line_input(u"\"\"\" x");
    seeds["seed-four-quotes"] = line_input(u"\"\"\"\" x");
    // The quote is never closed, so its space does not count and the tail is empty.
    seeds["seed-open-quote"] = line_input(u"\"a b");
    seeds["seed-non-ascii"] = line_input(u"t\u00f6\u4e2d \u00e9\uffff");
}

// `target_repeats` counts the units added to the given text: u"a" with 32762 stands for 32,763
// units. One byte is enough for the flags, as the magic starts above the low four bits and is not
// passed here.
std::string command_line_input(BinFlags flags, const std::u16string& interpreter,
                               const std::u16string& dir, const std::u16string& target,
                               const std::u16string& tail, uint16_t target_repeats = 0) {
    return FuzzInputWriter()
        .byte(static_cast<uint8_t>(flags))
        .text(interpreter)
        .text(dir)
        .text(target, target_repeats)
        .text(tail)
        .bytes();
}

void command_line_seeds(std::map<std::string, std::string>& seeds) {
    const std::u16string dir = u"C:\\p\\node_modules";
    // The parts are joined as they stand, so the interpreter text brings its own space and the
    // target its own closing quote. Only the opening quote is added between them.
    seeds["seed-node"] = command_line_input(has_interpreter | interpreter_is_node, u"node ", dir,
                                            u"tool\\cli.js\"", u"--fix a.js");
    seeds["seed-exe"] = command_line_input(0, u"", dir, u"tool\\cli.js\"", u"--fix a.js");
    seeds["seed-no-prefix"] =
        command_line_input(no_node_modules_prefix, u"", dir, u"tool\\cli.js\"", u"--fix a.js");
    // Batch targets are recognised in any letter case. The `&` in this tail leads to
    // unsafe_cmd_argument, while the `!` of the next seed is not among the refused characters and
    // its line is accepted.
    seeds["seed-cmd-metacharacter"] =
        command_line_input(has_interpreter, u"cmd ", dir, u"x.CMD\"", u"a & b");
    seeds["seed-bat-accepted"] =
        command_line_input(has_interpreter, u"cmd ", dir, u"x.bAt\"", u"a!b \u017c");
    // A target run by an interpreter must end with its closing quote; without it the reference
    // answers metadata_invalid.
    seeds["seed-no-closing-quote"] = command_line_input(has_interpreter, u"sh ", dir, u"x.js", u"");
    // '"', "C:\", the target, the NUL: 32,768 units, then one more.
    seeds["seed-exactly-full"] = command_line_input(0, u"", u"C:", u"a", u"", 32762);
    seeds["seed-one-over"] = command_line_input(0, u"", u"C:", u"a", u"", 32763);
}

std::string report_input(FailureCode kind, uint16_t refused_call, const std::u16string& name,
                         uint16_t repeats = 0) {
    return FuzzInputWriter()
        .byte(static_cast<uint8_t>(kind))
        .u16(refused_call)
        .text(name, repeats)
        .bytes();
}

void report_seeds(std::map<std::string, std::string>& seeds) {
    // Walking the codes by number gives a new FailureCode its seed as soon as failure_code_count
    // covers it. The name is filled in for interpreter_not_found alone, the one report that reads
    // it.
    for (int number = 0; number < failure_code_count; ++number) {
        FailureCode kind = static_cast<FailureCode>(number);
        seeds[std::string("seed-kind-") + kind_name_of(kind)] =
            report_input(kind, 0, kind == FailureCode::interpreter_not_found ? u"node" : u"");
    }
    // 1 + 599 = 600 units, more than the 512 of shown_name_units, so the report has to cut the
    // name.
    seeds["seed-long-name"] = report_input(FailureCode::interpreter_not_found, 0, u"a", 599);
    // Each unit is masked to 7 bits: 0xE9 becomes `i` and 0x4E2D becomes `-`. Both 0x1B and 0x9B
    // become the escape character, which is shown as `?`, and the NUL must not end the name early.
    seeds["seed-wide-name"] =
        report_input(FailureCode::interpreter_not_found, 0, all_units(u"\u00e9\u4e2d\x1b\u009b\0"));
    // Counted from 1, write 3 of this report is the first character of the name, after the prefix
    // and the opening. Write 4 of the report below is its advice, after prefix, message and
    // separator.
    seeds["seed-refused-name"] = report_input(FailureCode::interpreter_not_found, 3, u"node");
    seeds["seed-refused-advice"] = report_input(FailureCode::unsafe_cmd_argument, 4, u"");
}

// One run of shim_main; see the input layout in shim_main_fuzzer.cpp.
struct Run {
    // The defaults describe a plain successful run: a shim in a .bin directory, a node target, and
    // a first attempt that starts. A seed sets only what it is about, so changing a default also
    // changes the bytes of the seeds that keep it.
    uint8_t image_form = 1, line_form = 0, file_form = 0, content_form = 0, launch_form = 0;
    uint32_t open_status = 0, read_status = 0, first = 0, second = 0;
    std::u16string image = u"tool.exe";
    uint16_t image_repeats = 0;
    std::u16string line = u"tool --fix a.js";
    std::u16string target, interpreter;  // for assembled content
    std::string content = metadata(u"tool\\cli.js", u"node", true);

    // The order must be the one in which case_of() in shim_main_fuzzer.cpp reads. Nothing in the
    // bytes names a field, so a swap would turn the seeds into other cases without an error.
    std::string input() const {
        FuzzInputWriter writer;
        writer.byte(image_form)
            .byte(line_form)
            .byte(file_form)
            .byte(content_form)
            .byte(launch_form);
        writer.u32(open_status).u32(read_status).u32(first).u32(second);
        writer.text(image, image_repeats).text(line);
        // For assembled content the fuzzer builds the file from the two texts, and `content` is
        // ignored. Raw content has to come last, because case_of() takes everything that remains.
        if (file_form & shim_main_form::assembled_content)
            return writer.text(target).text(interpreter).bytes();
        return writer.raw(content).bytes();
    }
};

void shim_main_seeds(std::map<std::string, std::string>& seeds) {
    using namespace shim_main_form;
    // Records the Run as it is at the call. The runs below are changed step by step, so a field
    // set for one seed stays set for the next.
    auto add = [&](const std::string& name, const Run& run) {
        seeds["seed-" + name] = run.input();
    };
    Run run;
    add("node", run);
    run.first = 3;
    add("exit-code", run);

    Run retry;
    retry.launch_form = launch_form(not_found);  // then pel starts
    // node is not found, the line is tried again with `pel` in place of `node`, and the 7 of that
    // second child becomes the exit code.
    retry.second = 7;
    add("retry-pel", retry);
    // When the second attempt finds nothing either, the report is runtime_not_installed and does
    // not name node.
    retry.launch_form = launch_form(not_found, not_found);
    add("retry-not-found", retry);
    retry.launch_form = launch_form(not_found, elevation_required);
    add("retry-elevation", retry);

    Run sh;
    sh.content = metadata(u"pkg\\run.sh", u"sh");
    // `sh` is neither node nor the runtime, so there is no second attempt and the report names
    // `sh`.
    sh.launch_form = launch_form(not_found);
    add("interpreter-not-found", sh);
    // The interpreter is the runtime itself, so the first failure already means
    // runtime_not_installed.
    sh.content = metadata(u"pkg\\main.ts", u"pel", false, true);
    add("runtime-not-found", sh);
    // No interpreter is named from here on, so the same error now gives executable_not_found.
    sh.content = metadata(u"pkg\\tool.exe");
    add("executable-not-found", sh);
    sh.launch_form = launch_form(elevation_required);
    add("elevation", sh);
    // `refused` passes `first` on as the last error. 5 is neither of the two errors told apart, so
    // the run ends with create_process_failed.
    sh.launch_form = launch_form(refused);
    sh.first = 5;
    add("access-denied", sh);
    // Only the low 16 bits of the last error count.
    sh.first = 0xABCD0000 | ERROR_FILE_NOT_FOUND;
    add("not-found-high-bits", sh);
    // 0x000102E4 & 0xFFFF is 0x2E4, or 740, so the run must still report elevation_required.
    sh.first = 0x00010000 | ERROR_ELEVATION_REQUIRED;
    add("elevation-high-bits", sh);

    // These five forms are the UNC, verbatim and device directories of image_prefixes. Index 1 is
    // the default of Run, and 0 and 7 are used below.
    for (uint8_t form = 2; form <= 6; ++form) {
        Run prefixed;
        prefixed.image_form = form;
        add("image-form-" + std::to_string(form), prefixed);
    }
    // A prefix and the three replaced units alone, then one unit more.
    for (const auto& [name, image] :
         {std::pair{"verbatim-prefix-only", u"\\\\?\\exe"},
          std::pair{"verbatim-prefix-and-one", u"\\\\?\\aexe"},
          std::pair{"nt-prefix-only", u"\\??\\exe"}, std::pair{"nt-prefix-and-one", u"\\??\\aexe"},
          std::pair{"unc-one-unit", u"\\\\aexe"}}) {
        Run bare;
        bare.image_form = 0;
        bare.image = image;
        add(name, bare);
    }
    Run top;
    // `C:\tool.exe` has a single backslash and so no directory above its own. The metadata file is
    // still opened first, and node_modules_dir_not_found is reported before any read.
    top.image_form = 7;
    add("no-node-modules-dir", top);
    Run tiny;
    tiny.image_form = 0;
    // Fewer than the three units that are to be replaced: the run fails with metadata_open_failed
    // without trying an open.
    tiny.image = u"ab";
    add("short-image", tiny);
    Run odd;
    odd.image_form = odd_length | 1;  // the usual directory, image_prefixes[1]
    odd.line_form = odd_length;
    add("odd-lengths", odd);
    Run null;
    // A null Buffer counts as empty text even when Length is 1, so the run ends at the image path,
    // as with the short image.
    null.image_form = null_buffer;
    null.line_form = null_buffer | odd_length;
    add("null-buffers", null);

    // 23 units of directory and 32,739 of name: the longest image path that
    // opens, then one unit more.
    Run longest;
    longest.image = u"a";
    longest.image_repeats = 32738;
    add("longest-image", longest);
    longest.image_repeats = 32739;
    add("image-too-long", longest);

    Run file;
    file.file_form = file_form(no_such_file, reads_content);
    add("no-file", file);
    // Any open status other than success and no_such_file is reported as metadata_open_failed. The
    // value stays set for the seeds below, where `opens` ignores it.
    file.file_form = file_form(open_status, reads_content);
    file.open_status = 0xC0000022;  // access denied
    add("open-refused", file);
    file.file_form = file_form(opens, read_status);
    file.read_status = 0xC000000E;
    add("read-refused", file);
    // An end of file counts as a read of zero bytes, not as a failed read. It ends in
    // metadata_invalid, just as the empty file below does.
    file.file_form = file_form(opens, end_of_file);
    add("end-of-file", file);
    file.file_form = file_form(opens, reads_content);
    file.content = "";
    add("empty-file", file);

    Run assembled;
    // From here the target and interpreter texts make up the file. The closing quote comes from
    // its form bit and is not part of `target`.
    assembled.file_form = assembled_content;
    assembled.content_form = closing_quote | has_interpreter | interpreter_is_node;
    assembled.target = u"tool\\cli.js";
    assembled.interpreter = u"node ";
    add("assembled-node", assembled);
    assembled.content_form = closing_quote | has_interpreter;
    assembled.target = u"x.bat";
    assembled.interpreter = u"cmd /c ";
    // The tail ` a&b` meets a .bat target, so the run stops with unsafe_cmd_argument before any
    // CreateProcessW.
    assembled.line = u"tool a&b";
    add("assembled-cmd-metacharacter", assembled);

    Run console;
    // A failure is needed here, since a child's run writes no report. On a console the run has to
    // make one more call, SetConsoleMode, before it writes.
    console.launch_form = std_error_is_console | launch_form(not_found);
    console.content = metadata(u"pkg\\tool.exe");
    add("console-report", console);
    // The reference expects the same writes to a null handle, but no bytes on standard error.
    console.launch_form = null_std_error | launch_form(not_found);
    add("null-std-error", console);
    Run unreadable;
    // The child starts, but its code cannot be had, so the shim exits with 255.
    unreadable.launch_form = exit_code_unreadable;
    add("exit-code-unreadable", unreadable);
    Run null_handles;
    null_handles.launch_form = null_std_input_and_output;
    add("null-std-input-and-output", null_handles);
}

// A package.json text, a NUL, and the first bytes of a target.
std::string package_input(const std::string& json, const std::string& head) {
    return json + std::string(1, '\0') + head;
}

void link_seeds(std::map<std::string, std::string>& seeds) {
    seeds["seed-string-bin"] =
        package_input(R"({"name":"@scope/tool","bin":"./bin/cli.js"})", "#!/usr/bin/env node\n");
    // The names cover a plain one, a scoped one, one with a slash and an empty one. The target
    // starts with a UTF-8 byte order mark and ends its line with CR LF.
    seeds["seed-object-bin"] =
        package_input(R"({"name":"x","bin":{"a":"a.js","@s/b":"bin\\b","c/d":"c","":"e"}})",
                      "\xEF\xBB\xBF#!/usr/bin/env -S node --flag\r\n");
    seeds["seed-directories-bin"] =
        package_input(R"({"name":"x","directories":{"bin":"./tools/../bin"}})", "#!/bin/sh\n");
    seeds["seed-env-assignment"] =
        package_input(R"({"bin":{"x":"x"}})", "#!/usr/bin/env A=1 B=2 pel --x\n");
    seeds["seed-env-option"] = package_input(R"({"bin":{"x":"x"}})", "#!/usr/bin/env -i node\n");
    // Windows reserves COM and LPT names with one digit, in any case and also with an extension,
    // so COM10 is the near miss. Win32 paths drop a trailing dot or space, which would make `a.`
    // and `a ` the same file as `a`.
    seeds["seed-reserved-names"] = package_input(
        R"({"bin":{"CON":"a","nul.txt":"a","com1":"a","LPT9.js":"a","COM10":"a","a.":"a",)"
        R"("a ":"a","a:b":"a","a|b":"a","a\u0001":"a",".":"a","..":"a"}})",
        "MZ");
    // `bin/../../x` climbs out only at its second step, `bin/..` names the package directory
    // itself, and `a.js:s` is the syntax of an NTFS stream.
    seeds["seed-escaping-paths"] =
        package_input(R"({"bin":{"a":"../x","b":"/etc/passwd","c":"C:\\x","d":"\\\\srv\\share\\x",)"
                      R"("e":"bin/../../x","f":"a.js:s","g":"a\"b","h":"x\u0000y","i":"bin/.."}})",
                      "#!");
    seeds["seed-wrong-types"] =
        package_input(R"({"bin":{"a":1,"b":null,"c":[]},"directories":{"bin":2}})", "");
    // The JSON text breaks off after a colon, and the first line of the target holds a control
    // character.
    seeds["seed-not-json"] = package_input(R"({"bin":)", "#!/usr/bin/node\x01\n");
    seeds["seed-long-line"] = package_input(R"({"bin":{"x":"x"}})", "#!" + std::string(4200, 'n'));
}

// The keys become the directory names under the corpus directory, one for each fuzz target.
Seeds all_seeds() {
    Seeds seeds;
    decode_seeds(seeds["decode_bin_metadata"]);
    skip_seeds(seeds["skip_program_name"]);
    command_line_seeds(seeds["build_command_line"]);
    report_seeds(seeds["write_failure_report"]);
    shim_main_seeds(seeds["shim_main"]);
    link_seeds(seeds["link_rules"]);
    return seeds;
}

std::string file_content(const std::filesystem::path& path) {
    // Binary mode, so that no line end is translated and the comparison is byte for byte. A
    // missing file would read as empty, which is why main asks for its existence first.
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || (std::string(argv[1]) != "--write" && std::string(argv[1]) != "--check")) {
        std::fprintf(stderr, "usage: make_seeds --write|--check CORPUS_DIR\n");
        return 2;
    }
    bool write = std::string(argv[1]) == "--write";
    std::filesystem::path corpus = argv[2];
    int differences = 0;
    // A check goes through every target and prints each difference before it fails, so one run
    // shows them all.
    for (const auto& [target, seeds] : all_seeds()) {
        std::filesystem::path dir = corpus / target;
        if (write) std::filesystem::create_directories(dir);
        for (const auto& [name, bytes] : seeds) {
            std::filesystem::path path = dir / name;
            if (write) {
                std::ofstream(path, std::ios::binary) << bytes;
            } else if (!std::filesystem::exists(path) || file_content(path) != bytes) {
                std::fprintf(stderr, "make_seeds: %s differs from what the generator writes\n",
                             path.c_str());
                ++differences;
            }
        }
        // Only a check looks for surplus files. A directory that is missing is skipped, because
        // iterating over it would throw; its seeds have been counted as differences above.
        if (write || !std::filesystem::is_directory(dir)) continue;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            std::string name = entry.path().filename();
            // Only names that start with `seed-` belong to the generator; rfind with position 0
            // tests just the start.
            if (name.rfind("seed-", 0) == 0 && seeds.count(name) == 0) {
                std::fprintf(stderr, "make_seeds: %s is not written by the generator\n",
                             entry.path().c_str());
                ++differences;
            }
        }
    }
    if (differences > 0) {
        std::fprintf(stderr,
                     "make_seeds: run `make_seeds --write %s` to bring the seeds up to date\n",
                     corpus.c_str());
        return 1;
    }
    return 0;
}
