/* A C caller of libpelshim, built against the installed header: links a
 * node_modules tree (`tree DIR IMAGE`), places the commands of its
 * packages from the bin maps the caller hands it (`packages DIR IMAGE MAPS`:
 * a line for each command, its package, its name and its path, split by
 * tabs) or removes one command from a directory of shims (`remove BIN
 * NAME`), printing a line for each record; before each, encodes a file,
 * decodes it back and explains it. IMAGE is a file, or "-" for the x64 image
 * the library carries. Ends 0 when every call did as the library says it
 * does. */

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
    pel_shim_metadata metadata = PEL_SHIM_METADATA_INIT;
    pel_shim_result result = PEL_SHIM_RESULT_INIT;
    unsigned char *bytes = NULL;
    size_t size = 0;
    char *message = NULL;
    metadata.target = "tool\\cli.js";
    metadata.interpreter = "node";
    metadata.flags = PEL_SHIM_FLAG_INTERPRETER_IS_NODE;
    expect(pel_shim_encode(&metadata, &bytes, &size, &message) == PEL_SHIM_OK, "encode");

    expect(pel_shim_decode(bytes, size, &result, NULL) == PEL_SHIM_OK, "decode");
    expect(!result.failed && result.decoded, "decoded");
    expect(result.target && strcmp(result.target, "tool\\cli.js") == 0, "the target back");
    expect(result.interpreter && strcmp(result.interpreter, "node") == 0, "the interpreter back");
    pel_shim_result_free(&result);

    expect(pel_shim_explain(bytes, size, "C:\\p\\node_modules\\.bin\\tool.exe", "tool -v", &result,
                            NULL) == PEL_SHIM_OK,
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

enum { max_packages = 64, max_bins = 256 };

/* The packages of the bin maps in `path`, the lines of one package
 * together, into `packages` and `bins`; their texts stay in `text`, which
 * the caller frees. Gives the number of packages, or 0 where the file
 * cannot be read or holds more than the limits. */
static size_t read_maps(const char *path, pel_shim_package *packages, pel_shim_bin *bins,
                        char **text) {
    size_t size = 0, package_count = 0, bin_count = 0;
    *text = (char *)file_bytes(path, &size);
    if (*text == NULL || size == 0 || (*text)[size - 1] != '\n') return 0;
    for (char *line = *text; line < *text + size;) {
        char *end = strchr(line, '\n');
        char *name = line, *command = strchr(line, '\t');
        char *bin_path = command ? strchr(command + 1, '\t') : NULL;
        if (bin_path == NULL || bin_path > end || bin_count == max_bins) return 0;
        *command++ = '\0';
        *bin_path++ = '\0';
        *end = '\0';
        if (package_count == 0 || strcmp(packages[package_count - 1].name, name) != 0) {
            if (package_count == max_packages) return 0;
            pel_shim_package package = PEL_SHIM_PACKAGE_INIT;
            package.name = name;
            package.bins = &bins[bin_count];
            packages[package_count++] = package;
        }
        bins[bin_count].name = command;
        bins[bin_count].path = bin_path;
        ++bin_count;
        ++packages[package_count - 1].bin_count;
        line = end + 1;
    }
    return package_count;
}

int main(int argc, char **argv) {
    int packages_mode = argc == 5 && strcmp(argv[1], "packages") == 0;
    int remove_mode = argc == 4 && strcmp(argv[1], "remove") == 0;
    if (!packages_mode && !remove_mode && !(argc == 4 && strcmp(argv[1], "tree") == 0)) {
        fprintf(stderr,
                "usage: link_tree tree DIR IMAGE | packages DIR IMAGE MAPS | remove BIN NAME\n");
        return 2;
    }
    expect(pel_shim_abi_version() == PEL_SHIM_ABI_VERSION, "the ABI version");
    check_metadata();
    if (remove_mode) {
        /* The defaults: a removal needs no options. */
        size_t records = 0;
        char *message = NULL;
        pel_shim_status status =
            pel_shim_remove(argv[2], argv[3], NULL, print_record, &records, &message);
        printf("status %s, %lu records\n", pel_shim_status_name(status), (unsigned long)records);
        if (message != NULL) printf("message %s\n", message);
        pel_shim_free(message);
        return failures == 0 && status == PEL_SHIM_OK ? 0 : 1;
    }

    pel_shim_link_options options = PEL_SHIM_LINK_OPTIONS_INIT;
    if (strcmp(argv[3], "-") != 0) {
        options.image = file_bytes(argv[3], &options.image_size);
        expect(options.image != NULL, "the image read");
    }
    size_t records = 0;
    char *message = NULL;
    pel_shim_status status;
    if (!packages_mode) {
        status = pel_shim_link_tree(argv[2], &options, print_record, &records, &message);
    } else {
        static pel_shim_package packages[max_packages];
        static pel_shim_bin bins[max_bins];
        const pel_shim_package *pointers[max_packages];
        char *text = NULL;
        size_t count = read_maps(argv[4], packages, bins, &text);
        expect(count > 0, "the bin maps read");
        for (size_t at = 0; at < count; ++at) pointers[at] = &packages[at];
        status = pel_shim_link_packages(argv[2], pointers, count, &options, print_record, &records,
                                        &message);
        free(text);
    }
    printf("status %s, %lu records\n", pel_shim_status_name(status), (unsigned long)records);
    if (message != NULL) printf("message %s\n", message);
    pel_shim_free(message);
    free((void *)options.image);
    return failures == 0 && status == PEL_SHIM_OK ? 0 : 1;
}
