/* A C caller of libpelshim, built against the installed header: links a
 * node_modules tree (`tree DIR [IMAGE]`) or places the commands of its
 * packages from bin maps held here (`packages DIR [IMAGE]`), printing a line
 * for each record; before either, encodes a file, decodes it back and
 * explains it. Ends 0 when every call did as the library says it does. */

#include <pel_shim.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int failures = 0;

static void expect(int holds, const char *what) {
    if (!holds) {
        fprintf(stderr, "link_tree: %s\n", what);
        ++failures;
    }
}

static void print_record(void *context, const pel_shim_record *record) {
    size_t *count = context;
    ++*count;
    printf("%s %s%s%s\n", record->outcome_name, record->command ? record->command : "-",
           record->reason ? ": " : "", record->reason ? record->reason : "");
}

/* The whole file at `path`, or NULL. */
static unsigned char *file_bytes(const char *path, size_t *size) {
    FILE *file = fopen(path, "rb");
    if (file == NULL) return NULL;
    unsigned char *bytes = malloc(1 << 20);
    *size = bytes ? fread(bytes, 1, 1 << 20, file) : 0;
    fclose(file);
    return bytes;
}

static void check_metadata(void) {
    pel_shim_metadata metadata = {sizeof metadata, "tool\\cli.js", "node",
                                  PEL_SHIM_FLAG_INTERPRETER_IS_NODE};
    unsigned char *bytes = NULL;
    size_t size = 0;
    char *message = NULL;
    expect(pel_shim_encode(&metadata, &bytes, &size, &message) == PEL_SHIM_OK, "encode");

    pel_shim_result result;
    memset(&result, 0, sizeof result);
    result.size = sizeof result;
    expect(pel_shim_decode(bytes, size, &result, NULL) == PEL_SHIM_OK, "decode");
    expect(!result.failed && result.decoded, "decoded");
    expect(result.target && strcmp(result.target, "tool\\cli.js") == 0, "the target back");
    pel_shim_result_free(&result);

    result.size = sizeof result;
    expect(pel_shim_explain(bytes, size, "C:\\p\\node_modules\\.bin\\tool.exe", "tool -v",
                            &result, NULL) == PEL_SHIM_OK,
           "explain");
    expect(result.command_line &&
               strcmp(result.command_line, "node \"C:\\p\\node_modules\\tool\\cli.js\" -v") == 0,
           "the child's command line");
    pel_shim_result_free(&result);
    pel_shim_free(bytes);

    metadata.target = "a\"b";
    expect(pel_shim_encode(&metadata, &bytes, &size, &message) == PEL_SHIM_REFUSED,
           "a quote in the target refused");
    expect(message != NULL && bytes == NULL, "the reason, and no bytes");
    pel_shim_free(message);
}

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: link_tree tree|packages DIR [IMAGE]\n");
        return 2;
    }
    expect(pel_shim_abi_version() == PEL_SHIM_ABI_VERSION, "the ABI version");
    check_metadata();

    pel_shim_link_options options;
    memset(&options, 0, sizeof options);
    options.size = sizeof options;
    options.machine = PEL_SHIM_MACHINE_X64;
    if (argc > 3) {
        options.image = file_bytes(argv[3], &options.image_size);
        expect(options.image != NULL, "the image read");
    }
    size_t records = 0;
    char *message = NULL;
    pel_shim_status status;
    if (strcmp(argv[1], "tree") == 0) {
        status = pel_shim_link_tree(argv[2], &options, print_record, &records, &message);
    } else {
        const pel_shim_bin tool_bins[] = {{"tool", "cli.js"}, {"tool-b", "b.cmd"}};
        const pel_shim_bin other_bins[] = {{"con", "x.js"}};
        const pel_shim_package tool = {sizeof tool, "tool", tool_bins, 2, NULL};
        const pel_shim_package other = {sizeof other, "other", other_bins, 1, NULL};
        const pel_shim_package *packages[] = {&other, &tool};
        status = pel_shim_link_packages(argv[2], packages, 2, &options, print_record, &records,
                                        &message);
    }
    printf("status %s, %lu records\n", pel_shim_status_name(status), (unsigned long)records);
    if (message != NULL) printf("message %s\n", message);
    pel_shim_free(message);
    free((void *)options.image);
    return failures == 0 && status == PEL_SHIM_OK ? 0 : 1;
}
