/* A caller built against the first header of ABI 1 (pel_shim.h beside
 * this file, kept as it was released), run against a newer library whose
 * sized structs have grown: every call of the header, each sized struct the
 * caller fills at the size its header gives (sizeof, and the end of its
 * last field) inside a buffer of markers. Every call must work as it did,
 * read no marker (the library takes a field past the caller's size at its
 * default) and write none. `old_caller DIR grown` works in the empty
 * directory DIR against a library whose records are larger than this
 * header's, `old_caller DIR same` against one of this header's records;
 * ends 0 when every call did as the header says. */

#include "pel_shim.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

static int failures = 0;
static int grown = 0; /* the library's records are larger than this header's */

static void expect(int holds, const char *what) {
    if (!holds) {
        fprintf(stderr, "old_caller: %s\n", what);
        ++failures;
    }
}

/* A struct of `size` bytes at the start of a buffer that holds the marker
 * everywhere else. */
enum { marker = 0xA5, room = 512 };
typedef union {
    max_align_t align;
    unsigned char bytes[room];
} Markers;

static void *in_markers(Markers *buffer, const void *value, size_t value_size, size_t size) {
    memset(buffer->bytes, marker, sizeof buffer->bytes);
    memcpy(buffer->bytes, value, value_size < size ? value_size : size);
    memcpy(buffer->bytes, &size, sizeof size); /* the size comes first */
    return buffer->bytes;
}

static void expect_markers(const Markers *buffer, size_t size, const char *what) {
    for (size_t at = size; at < sizeof buffer->bytes; ++at) {
        if (buffer->bytes[at] != marker) {
            fprintf(stderr, "old_caller: %s: byte %lu past the size %lu was written\n", what,
                    (unsigned long)at, (unsigned long)size);
            ++failures;
            return;
        }
    }
}

static const char image[] = "MZ the image of the old caller";

struct Records {
    size_t count;
    char outcomes[8][16];
};

static void keep(void *context, const pel_shim_record *record) {
    struct Records *records = context;
    expect(grown ? record->size > sizeof(pel_shim_record) : record->size == sizeof(pel_shim_record),
           grown ? "a record of the grown library no larger than this header's"
                 : "a record of another size than this header's");
    if (records->count < 8) {
        snprintf(records->outcomes[records->count], sizeof records->outcomes[0], "%s",
                 record->outcome_name);
    }
    ++records->count;
}

static int one_record(const struct Records *records, const char *outcome) {
    return records->count == 1 && strcmp(records->outcomes[0], outcome) == 0;
}

static void write_file(const char *path, const char *text) {
    FILE *file = fopen(path, "wb");
    expect(file != NULL, path);
    if (file == NULL) return;
    fputs(text, file);
    fclose(file);
}

/* The two sizes a caller of this header gives each struct. */
#define END_OF(type, field) (offsetof(type, field) + sizeof(((type *)0)->field))

static pel_shim_link_options image_options(void) {
    pel_shim_link_options options = PEL_SHIM_LINK_OPTIONS_INIT;
    options.image = (const unsigned char *)image;
    options.image_size = sizeof image - 1;
    return options;
}

static void check_metadata(size_t metadata_size, size_t result_size) {
    pel_shim_metadata given = PEL_SHIM_METADATA_INIT;
    given.target = "tool\\cli.js";
    given.interpreter = "node";
    given.flags = PEL_SHIM_FLAG_INTERPRETER_IS_NODE;
    Markers metadata_buffer, result_buffer;
    pel_shim_metadata *metadata =
        in_markers(&metadata_buffer, &given, sizeof given, metadata_size);
    unsigned char *bytes = NULL;
    size_t bytes_size = 0;
    char *message = NULL;
    expect(pel_shim_encode(metadata, &bytes, &bytes_size, &message) == PEL_SHIM_OK, "encode");
    if (message != NULL) fprintf(stderr, "old_caller: encode: %s\n", message);
    pel_shim_free(message);
    expect_markers(&metadata_buffer, metadata_size, "encode's metadata");

    pel_shim_result initial = PEL_SHIM_RESULT_INIT;
    pel_shim_result *result = in_markers(&result_buffer, &initial, sizeof initial, result_size);
    expect(pel_shim_decode(bytes, bytes_size, result, &message) == PEL_SHIM_OK, "decode");
    if (message != NULL) fprintf(stderr, "old_caller: decode: %s\n", message);
    pel_shim_free(message);
    expect(result->decoded && !result->failed, "decoded");
    expect(result->target != NULL && strcmp(result->target, "tool\\cli.js") == 0, "the target");
    expect(result->interpreter != NULL && strcmp(result->interpreter, "node") == 0,
           "the interpreter");
    expect(result->flags ==
               (PEL_SHIM_FLAG_HAS_INTERPRETER | PEL_SHIM_FLAG_INTERPRETER_IS_NODE),
           "the flags");
    pel_shim_result_free(result);
    expect(result->target == NULL, "the result freed");
    expect_markers(&result_buffer, result_size, "decode's result");

    expect(pel_shim_explain(bytes, bytes_size, "C:\\p\\node_modules\\.bin\\tool.exe", "tool -v",
                            result, NULL) == PEL_SHIM_OK,
           "explain");
    expect(result->command_line != NULL &&
               strcmp(result->command_line, "node \"C:\\p\\node_modules\\tool\\cli.js\" -v") ==
                   0,
           "the child's command line");
    pel_shim_result_free(result);
    expect_markers(&result_buffer, result_size, "explain's result");

    /* A size below the first fields is refused. */
    result->size = END_OF(pel_shim_result, pel_retry) - 1;
    expect(pel_shim_decode(bytes, bytes_size, result, NULL) == PEL_SHIM_INVALID_ARGUMENT,
           "a result too small refused");
    pel_shim_free(bytes);
}

static void check_links(const char *directory, size_t options_size, size_t package_size,
                        size_t metadata_size) {
    char bin[2048], node_modules[2048], path[4096];
    snprintf(bin, sizeof bin, "%s/.bin", directory);
    snprintf(node_modules, sizeof node_modules, "%s/node_modules", directory);
    snprintf(path, sizeof path, "%s/tool", node_modules);
    expect(mkdir(node_modules, 0777) == 0 && mkdir(path, 0777) == 0, "the tree made");
    snprintf(path, sizeof path, "%s/tool/package.json", node_modules);
    write_file(path, "{\"name\":\"tool\",\"bin\":{\"tool\":\"cli.js\"}}");
    snprintf(path, sizeof path, "%s/tool/cli.js", node_modules);
    write_file(path, "#!/usr/bin/env node\n");

    pel_shim_link_options given_options = image_options();
    Markers options_buffer, metadata_buffer, package_buffer;
    pel_shim_link_options *options =
        in_markers(&options_buffer, &given_options, sizeof given_options, options_size);

    pel_shim_metadata given_metadata = PEL_SHIM_METADATA_INIT;
    given_metadata.target = "tool\\cli.js";
    given_metadata.interpreter = "node";
    pel_shim_metadata *metadata =
        in_markers(&metadata_buffer, &given_metadata, sizeof given_metadata, metadata_size);
    struct Records records = {0};
    expect(pel_shim_place(bin, "placed", metadata, options, keep, &records, NULL) == PEL_SHIM_OK &&
               one_record(&records, "linked"),
           "place");
    expect_markers(&metadata_buffer, metadata_size, "place's metadata");
    memset(&records, 0, sizeof records);
    expect(pel_shim_remove(bin, "placed", options, keep, &records, NULL) == PEL_SHIM_OK &&
               one_record(&records, "pruned"),
           "remove");

    memset(&records, 0, sizeof records);
    expect(pel_shim_link_tree(node_modules, options, keep, &records, NULL) == PEL_SHIM_OK &&
               one_record(&records, "linked"),
           "link_tree");

    static const pel_shim_bin bins[] = {{"tool", "cli.js"}};
    pel_shim_package given_package = PEL_SHIM_PACKAGE_INIT;
    given_package.name = "tool";
    given_package.bins = bins;
    given_package.bin_count = 1;
    const pel_shim_package *packages[1];
    packages[0] = in_markers(&package_buffer, &given_package, sizeof given_package, package_size);
    memset(&records, 0, sizeof records);
    expect(pel_shim_link_packages(node_modules, packages, 1, options, keep, &records, NULL) ==
                   PEL_SHIM_OK &&
               one_record(&records, "unchanged"),
           "link_packages");
    expect_markers(&package_buffer, package_size, "link_packages' package");
    expect_markers(&options_buffer, options_size, "the options");

    /* A size below the first fields is refused. */
    options->size = END_OF(pel_shim_link_options, global_prefix) - 1;
    expect(pel_shim_link_tree(node_modules, options, NULL, NULL, NULL) ==
               PEL_SHIM_INVALID_ARGUMENT,
           "options too small refused");
}

int main(int argc, char **argv) {
    if (argc != 3 || (strcmp(argv[2], "grown") != 0 && strcmp(argv[2], "same") != 0)) {
        fprintf(stderr, "usage: old_caller DIR grown|same\n");
        return 2;
    }
    grown = strcmp(argv[2], "grown") == 0;
    expect(pel_shim_abi_version() == PEL_SHIM_ABI_VERSION, "the ABI version");
    expect(strcmp(pel_shim_status_name(PEL_SHIM_NOT_LINKED), "PEL_SHIM_NOT_LINKED") == 0,
           "a status's name");
    const unsigned char *bytes = NULL;
    size_t size = 0;
    pel_shim_status status = pel_shim_image(PEL_SHIM_MACHINE_X64, &bytes, &size);
    expect(status == PEL_SHIM_OK || status == PEL_SHIM_NO_IMAGE, "the image");

    /* Each struct at its sizeof, then at the end of its last field. */
    check_metadata(sizeof(pel_shim_metadata), sizeof(pel_shim_result));
    check_metadata(END_OF(pel_shim_metadata, flags), END_OF(pel_shim_result, pel_retry));
    char directory[1024];
    snprintf(directory, sizeof directory, "%s/sizeof", argv[1]);
    expect(mkdir(directory, 0777) == 0, directory);
    check_links(directory, sizeof(pel_shim_link_options), sizeof(pel_shim_package),
                sizeof(pel_shim_metadata));
    snprintf(directory, sizeof directory, "%s/fields", argv[1]);
    expect(mkdir(directory, 0777) == 0, directory);
    check_links(directory, END_OF(pel_shim_link_options, global_prefix),
                END_OF(pel_shim_package, bin_directory), END_OF(pel_shim_metadata, flags));
    if (failures == 0) printf("every call as the first header of ABI 1 says\n");
    return failures == 0 ? 0 : 1;
}
