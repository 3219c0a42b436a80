// launch_bench.exe RUNS TREE NODE_RUNS NODE_DIRECTORY: times launches
// through the shim against a direct start, a batch-file shim and an empty
// program, with the probe as the target (RUNS rounds), and then with the real
// Node.js in NODE_DIRECTORY (NODE_RUNS rounds). TREE is the directory that
// bench_tree laid out:
//   empty.exe                          ends at once
//   node_modules\pkg\probe.exe         the target
//   node_modules\pkg\cli.js            the target as the interpreter sees it
//   node_modules\pkg\hello.js          a small package's script, for Node.js
//   node_modules\.bin\tool.exe         the shim, bin metadata: pkg\probe.exe
//   node_modules\.bin\tool-js.exe      the shim, bin metadata: node, pkg\cli.js
//   node_modules\.bin\tool.cmd         the batch-file shim of the probe
//   node_modules\.bin\hello.exe        the shim, bin metadata: node, pkg\hello.js
//   node_modules\.bin\hello.cmd        the batch-file shim of hello.js
//   node-bin\node.exe, pel-bin\pel.exe the probe under the interpreters' names
//
// Each launch is timed with QueryPerformanceCounter from just before
// CreateProcessW to the return of WaitForSingleObject. A round starts every
// row once, each round beginning one row later than the one before, so that
// any drift of the machine reaches all rows alike; one round that is not
// counted goes first. Before it, one checking round sends each child's output
// to a file and makes sure that each row runs what it claims. The children's
// standard input and output are NUL during the timed rounds, so no console
// output is measured; standard error stays the driver's, where a failure
// report of the shim would show.
//
// The rows of real Node.js run in rounds of their own, in the same way: a
// Node.js start takes hundreds of times longer than the probe's.
//
// Prints one JSON object: the rounds asked for, the launches started again
// (below), and each row by its key, with its label and its launch of every
// counted round in nanoseconds, in the order of the rounds:
//   {"runs": RUNS, "node_runs": NODE_RUNS, "started_again": N,
//    "rows": [{"key": "probe_direct", "label": "1 probe started directly",
//              "samples": [NS, ...]}, ...]}
// run_bench.py reads the rows by key, prints their table and takes the
// ratios against the goals and their spread. Its own troubles go to standard
// error, with exit code 1.

#include "bench_win32.h"

namespace {

constexpr int probe_row_count = 6;
constexpr int node_row_count = 3;
constexpr int row_count = probe_row_count + node_row_count;
constexpr uint32_t max_runs = 100000;
constexpr int uncounted_rounds = 1;
constexpr size_t path_units = 4096;
constexpr size_t line_units = 8192;
constexpr size_t environment_units = 65536;
constexpr size_t check_bytes = 65536;
constexpr uint64_t ns_per_second = 1000000000;

Output out;
Output errors;

[[noreturn]] void trouble(const char* what, const char16_t* detail = nullptr) {
    errors.text("launch_bench: ");
    errors.text(what);
    if (detail != nullptr) {
        errors.text(": ");
        errors.escaped(detail, length_of(detail));
    }
    errors.text("\n");
    errors.write_to(GetStdHandle(STD_ERROR_HANDLE));
    ExitProcess(1);
}

// A NUL-terminated text built in a fixed buffer.
class WideText {
public:
    WideText(char16_t* units, size_t capacity) : units_(units), capacity_(capacity) {
        units_[0] = 0;
    }
    WideText& add(const char16_t* text) {
        for (; *text; ++text) unit(*text);
        return *this;
    }
    WideText& unit(char16_t value) {
        if (count_ + 1 >= capacity_) trouble("a command line or path is too long");
        units_[count_++] = value;
        units_[count_] = 0;
        return *this;
    }

private:
    char16_t* units_;
    size_t capacity_;
    size_t count_ = 0;
};

bool parse_runs(const char16_t* text, uint32_t* runs) {
    return parse_decimal(text, runs) && *runs > 0 && *runs <= max_runs;
}

// Whether the entry "NAME=value" has the name `name`, ASCII case ignored.
bool entry_is(const char16_t* entry, const char* name) {
    for (; *name; ++entry, ++name) {
        char16_t unit = *entry;
        if (unit >= u'a' && unit <= u'z') unit = unit - u'a' + u'A';
        if (unit != static_cast<char16_t>(*name)) return false;
    }
    return *entry == u'=';
}

char16_t comspec[path_units];

// The driver's own environment with `directory` added at the end of PATH, as
// a block for CreateProcessW. Also takes ComSpec, the path of cmd.exe.
void build_environment(const char16_t* directory, char16_t* block) {
    const char16_t* path_value = u"";
    size_t used = 0;
    auto put = [&](char16_t unit) {
        if (used + 2 >= environment_units) trouble("the environment is too large");
        block[used++] = unit;
    };
    for (const char16_t* entry = GetEnvironmentStringsW(); *entry; entry += length_of(entry) + 1) {
        if (entry_is(entry, "PATH")) {
            path_value = entry + 5;
            continue;
        }
        if (entry_is(entry, "COMSPEC")) {
            WideText(comspec, path_units).add(entry + 8);
        }
        for (const char16_t* unit = entry; *unit; ++unit) put(*unit);
        put(0);
    }
    for (const char16_t* unit = u"PATH="; *unit; ++unit) put(*unit);
    for (const char16_t* unit = path_value; *unit; ++unit) put(*unit);
    put(u';');
    for (const char16_t* unit = directory; *unit; ++unit) put(*unit);
    put(0);
    block[used] = 0;
}

// What the checking round requires of a row's output.
enum class Shows {
    probe_line,      // the probe, started with `expected_child_line`
    any_probe_line,  // the probe, with whatever command line
    nothing,         // no output at all
    hello,           // hello.js, given the argument x
};

struct Row {
    const char* key;    // the row's name in the JSON output, which run_bench.py reads
    const char* label;  // for the table
    char16_t command_line[line_units];
    char16_t* environment;
    Shows shows;
    const char16_t* expected_child_line;
};

Row rows[row_count];
char16_t child_line[line_units];
char16_t with_node[environment_units];
char16_t with_pel[environment_units];
char16_t with_real_node[environment_units];
char16_t tree[path_units];
char16_t node_bin[path_units];
char16_t pel_bin[path_units];
char16_t real_node_bin[path_units];
char16_t probe_line[line_units];
char16_t node_line[line_units];
char16_t pel_line[line_units];
char16_t check_path[path_units];
uint8_t check_output[check_bytes];
uint64_t samples[row_count][max_runs];
int64_t ticks_per_second;
// Under load, Wine now and then fails to bring up a new process and
// CreateProcessW gives ERROR_INTERNAL_ERROR, for any program: such a launch
// is started again, timed afresh, and counted here for the report.
constexpr DWORD ERROR_INTERNAL_ERROR = 1359;
constexpr uint32_t attempts_per_launch = 3;
uint32_t launches_started_again = 0;

// Starts the row's command line, waits for the child and gives the time in
// nanoseconds. The child must end with 0.
uint64_t launch(const Row& row, HANDLE input, HANDLE output) {
    WideText(child_line, line_units).add(row.command_line);  // CreateProcessW may write to it
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = output;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION child = {};

    int64_t start = 0;
    int64_t end = 0;
    for (uint32_t attempt = 1;; ++attempt) {
        QueryPerformanceCounter(&start);
        if (CreateProcessW(nullptr, child_line, nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                           row.environment, nullptr, &startup, &child)) {
            break;
        }
        DWORD error = GetLastError();
        if (error != ERROR_INTERNAL_ERROR || attempt == attempts_per_launch) {
            errors.text("launch_bench: error ");
            errors.decimal(error);
            errors.text("\n");
            trouble("CreateProcessW refused", row.command_line);
        }
        ++launches_started_again;
        WideText(child_line, line_units).add(row.command_line);
    }
    WaitForSingleObject(child.hProcess, INFINITE);
    QueryPerformanceCounter(&end);

    DWORD exit_code = 255;
    GetExitCodeProcess(child.hProcess, &exit_code);
    CloseHandle(child.hProcess);
    CloseHandle(child.hThread);
    if (exit_code != 0) trouble("a launch did not end with exit code 0", row.command_line);
    uint64_t ticks = static_cast<uint64_t>(end - start);
    return ticks * ns_per_second / static_cast<uint64_t>(ticks_per_second);
}

SECURITY_ATTRIBUTES inheritable = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};

// Whether the output begins with the probe's "command_line=" line, and with
// `expected` on it unless that is null. The probe shows backslashes doubled;
// the rest of these command lines is plain ASCII.
bool shows_command_line(const uint8_t* output, size_t count, const char16_t* expected) {
    const char* key = "command_line=";
    size_t at = 0;
    for (; *key; ++key, ++at) {
        if (at >= count || output[at] != static_cast<uint8_t>(*key)) return false;
    }
    if (expected == nullptr) {
        while (at < count && output[at] != '\n') ++at;
        return at < count;
    }
    for (; *expected; ++expected) {
        size_t repeat = *expected == u'\\' ? 2 : 1;
        for (size_t copy = 0; copy < repeat; ++copy, ++at) {
            if (at >= count || output[at] != *expected) return false;
        }
    }
    return at < count && output[at] == '\n';
}

// Runs each row once with its output in a file and checks what it shows.
void check_rows(HANDLE input) {
    for (Row& row : rows) {
        WideText(check_path, path_units).add(tree).add(u"\\check.txt");
        HANDLE file = CreateFileW(check_path, GENERIC_WRITE, FILE_SHARE_READ, &inheritable,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) trouble("cannot create", check_path);
        launch(row, input, file);
        CloseHandle(file);

        file = CreateFileW(check_path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) trouble("cannot open", check_path);
        DWORD count = 0;
        ReadFile(file, check_output, check_bytes, &count, nullptr);
        CloseHandle(file);

        bool as_expected = false;
        switch (row.shows) {
        case Shows::probe_line:
            as_expected = shows_command_line(check_output, count, row.expected_child_line);
            break;
        case Shows::any_probe_line:
            as_expected = shows_command_line(check_output, count, nullptr);
            break;
        case Shows::nothing:
            as_expected = count == 0;
            break;
        case Shows::hello: {
            const char* expected = "hello x\n";
            size_t at = 0;
            for (; expected[at] && at < count && check_output[at] == expected[at]; ++at) {
            }
            as_expected = expected[at] == 0 && at == count;
            break;
        }
        }
        if (!as_expected) trouble("a row does not run what it should", row.command_line);
    }
}

// Names the row and gives its command line to fill.
WideText row_line(int index, const char* key, const char* label, char16_t* environment, Shows shows,
                  const char16_t* expected_child_line = nullptr) {
    rows[index].key = key;
    rows[index].label = label;
    rows[index].environment = environment;
    rows[index].shows = shows;
    rows[index].expected_child_line = expected_child_line;
    return WideText(rows[index].command_line, line_units);
}

char16_t word[path_units];

// Runs `rounds` counted rounds, after the uncounted ones, of the rows from
// `first` to before `end`.
void time_rounds(int first, int end, uint32_t rounds, HANDLE input, HANDLE output) {
    uint32_t count = static_cast<uint32_t>(end - first);
    for (uint32_t round = 0; round < rounds + uncounted_rounds; ++round) {
        for (uint32_t step = 0; step < count; ++step) {
            int row = first + static_cast<int>((round + step) % count);
            uint64_t ns = launch(rows[row], input, output);
            if (round >= uncounted_rounds) samples[row][round - uncounted_rounds] = ns;
        }
    }
}

// The samples of each counted round, for as many rounds as the row's set ran,
// written out as they are gathered (a long run holds more than one buffer).
void print_json(uint32_t runs, uint32_t node_runs) {
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    out.text("{\"runs\": ");
    out.decimal(runs);
    out.text(", \"node_runs\": ");
    out.decimal(node_runs);
    out.text(", \"started_again\": ");
    out.decimal(launches_started_again);
    out.text(", \"rows\": [");
    for (int row = 0; row < row_count; ++row) {
        out.text(row == 0 ? "\n" : ",\n");
        out.text("{\"key\": \"");
        out.text(rows[row].key);
        out.text("\", \"label\": \"");
        out.text(rows[row].label);
        out.text("\", \"samples\": [");
        uint32_t rounds = row < probe_row_count ? runs : node_runs;
        for (uint32_t round = 0; round < rounds; ++round) {
            if (round > 0) out.text(", ");
            out.decimal(samples[row][round]);
            if (round % 100 == 99) out.write_to(output);
        }
        out.text("]}");
    }
    out.text("]}\n");
    out.write_to(output);
}

}  // namespace

extern "C" [[noreturn]] void launch_bench_entry() {
    const char16_t* own = GetCommandLineW();
    uint32_t runs = 0;
    uint32_t node_runs = 0;
    if (!next_word(own, word, path_units) || !next_word(own, word, path_units) ||
        !parse_runs(word, &runs) || !next_word(own, tree, path_units) ||
        !next_word(own, word, path_units) || !parse_runs(word, &node_runs) ||
        !next_word(own, real_node_bin, path_units)) {
        trouble(
            "usage: launch_bench.exe RUNS TREE NODE_RUNS NODE_DIRECTORY (RUNS and NODE_RUNS from 1 "
            "to 100000)");
    }
    QueryPerformanceFrequency(&ticks_per_second);
    if (ticks_per_second <= 0) trouble("no performance counter");

    WideText(node_bin, path_units).add(tree).add(u"\\node-bin");
    WideText(pel_bin, path_units).add(tree).add(u"\\pel-bin");
    build_environment(node_bin, with_node);
    build_environment(pel_bin, with_pel);
    build_environment(real_node_bin, with_real_node);
    if (comspec[0] == 0) trouble("ComSpec is not set, so cmd.exe cannot be found");

    // The command lines the probe must be started with: by the shim exactly
    // as when started directly, and with the interpreter's name in front.
    WideText(probe_line, line_units)
        .unit(u'"')
        .add(tree)
        .add(u"\\node_modules\\pkg\\probe.exe\" x");
    WideText(node_line, line_units)
        .add(u"node \"")
        .add(tree)
        .add(u"\\node_modules\\pkg\\cli.js\" x");
    WideText(pel_line, line_units).add(u"pel \"").add(tree).add(u"\\node_modules\\pkg\\cli.js\" x");

    row_line(0, "probe_direct", "1 probe started directly", with_node, Shows::probe_line,
             probe_line)
        .add(probe_line);
    row_line(1, "shim_direct", "2 shim, target directly", with_node, Shows::probe_line, probe_line)
        .unit(u'"')
        .add(tree)
        .add(u"\\node_modules\\.bin\\tool.exe\" x");
    row_line(2, "shim_node", "3 shim, interpreter node", with_node, Shows::probe_line, node_line)
        .unit(u'"')
        .add(tree)
        .add(u"\\node_modules\\.bin\\tool-js.exe\" x");
    // The same shim, but only pel.exe is on the PATH.
    row_line(3, "shim_pel_fallback", "4 shim, node not found, pel instead", with_pel,
             Shows::probe_line, pel_line)
        .add(rows[2].command_line);
    // cmd.exe /s takes away the outer quotes and runs the rest as it stands;
    // what cmd.exe makes of the batch line is its own, so any probe will do.
    row_line(4, "batch_shim", "5 batch-file shim, cmd.exe running tool.cmd", with_node,
             Shows::any_probe_line)
        .unit(u'"')
        .add(comspec)
        .add(u"\" /s /c \"\"")
        .add(tree)
        .add(u"\\node_modules\\.bin\\tool.cmd\" x\"");
    row_line(5, "empty_program", "6 empty program (one process start)", with_node, Shows::nothing)
        .unit(u'"')
        .add(tree)
        .add(u"\\empty.exe\" x");

    // A small package's command with the real Node.js: through the shim,
    // started directly as a command interpreter starts it, by node.exe's
    // whole path (CreateProcessW would search the driver's PATH, not the
    // row's), and through a batch-file shim.
    row_line(6, "node_shim", "7 Node.js: shim, interpreter node", with_real_node, Shows::hello)
        .unit(u'"')
        .add(tree)
        .add(u"\\node_modules\\.bin\\hello.exe\" x");
    row_line(7, "node_direct", "8 Node.js: node started directly", with_real_node, Shows::hello)
        .unit(u'"')
        .add(real_node_bin)
        .add(u"\\node.exe\" \"")
        .add(tree)
        .add(u"\\node_modules\\pkg\\hello.js\" x");
    row_line(8, "node_batch_shim", "9 Node.js: batch-file shim", with_real_node, Shows::hello)
        .unit(u'"')
        .add(comspec)
        .add(u"\" /s /c \"\"")
        .add(tree)
        .add(u"\\node_modules\\.bin\\hello.cmd\" x\"");

    HANDLE nul_input = CreateFileW(u"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   &inheritable, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    HANDLE nul_output = CreateFileW(u"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    &inheritable, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (nul_input == INVALID_HANDLE_VALUE || nul_output == INVALID_HANDLE_VALUE) {
        trouble("cannot open NUL");
    }
    check_rows(nul_input);
    time_rounds(0, probe_row_count, runs, nul_input, nul_output);
    time_rounds(probe_row_count, row_count, node_runs, nul_input, nul_output);

    print_json(runs, node_runs);
    ExitProcess(0);
}
