/* pel_shim.h: the writer and linker of pel-shim's bin metadata and shims, for
 * programs in any language. The same code as `pelx` runs behind every call:
 * what the library writes is what `pelx write` and `pelx link` write, and
 * what it says the shim does is the shim's own run. docs/library.md has an
 * example and the contract; this header states it call by call.
 *
 * Texts are UTF-8 and end in NUL; paths are the system's, in UTF-8. Every
 * call returns a pel_shim_status. Where a call can say more, it takes
 * `char **message` last: unless it is NULL, *message is set to a text the
 * library owns until pel_shim_free, or to NULL where the call has nothing to
 * say. No exception and no errno crosses this header, and no call ends the
 * process.
 *
 * Memory: what the caller passes in stays the caller's; the library keeps no
 * pointer to it once the call returns. What the library hands out is freed
 * with pel_shim_free (a text, a buffer) or pel_shim_result_free (a result);
 * a record given to a callback lives until the callback returns. Image bytes
 * are the library's for as long as it is loaded.
 *
 * Threads: the library holds no global mutable state, and every call may run
 * on any thread, at once with any other call. Two calls that write one
 * directory of shims at once (two links of one tree, or a link and a
 * placement) follow pelx link's rule for two runs on one tree: each file is
 * whole at every moment, and the last to finish decides what stays. A link
 * call runs threads of its own while it writes and has joined them when it
 * returns; it calls the callback on the calling thread, after its writes.
 *
 * Statuses: each call below lists the statuses it returns and says which
 * pointers may be NULL; every other pointer must be given. Beside those,
 * PEL_SHIM_INTERNAL_ERROR marks a fault of the library itself.
 *
 * ABI: PEL_SHIM_ABI_VERSION changes only when a call, a field or a number
 * below changes incompatibly; within one ABI version calls, enumerators and
 * fields are only added. A number of an enum's list is passed and held as
 * an int, so that any value a caller gives is defined to the library, and
 * one it does not know is refused or named "".
 *
 * Structs that grow: pel_shim_metadata, pel_shim_result, pel_shim_package
 * and pel_shim_link_options, which the caller fills, and pel_shim_record,
 * which the library fills, carry their size first. A caller sets `size` to
 * sizeof the struct it was built with and every other field to its default,
 * as the struct's PEL_SHIM_*_INIT does, then the fields it means. The
 * library takes any size from the end of the struct's fields of ABI 1 on:
 *  - a field past the caller's size is read as its default and never
 *    written, and a result is written no further than its size, so that a
 *    caller built against an older header works with a newer library;
 *  - a struct larger than the library knows (from a newer header) is taken
 *    where every byte past the library's own sizeof is zero, as the newer
 *    INIT leaves each field at its default; a byte that is not zero is
 *    PEL_SHIM_INVALID_ARGUMENT, with a message that names it;
 *  - a record's size is sizeof the struct the library filled: a field past
 *    it is not there, and is read as its default.
 * A field is added at the end of its struct and no nearer its start than
 * the struct's sizeof before it, so that the size of an older caller (its
 * sizeof, tail padding included) never holds it. */

#ifndef PEL_SHIM_H
#define PEL_SHIM_H

#include <stddef.h>
#include <stdint.h>

/* What the library exports: on Windows the DLL's functions (its build
 * defines PEL_SHIM_BUILDING_DLL, a caller of the DLL PEL_SHIM_DLL, a caller
 * of the static library neither); elsewhere the names the shared library
 * exports, every other name of it being hidden. */
#if defined(_WIN32)
#if defined(PEL_SHIM_BUILDING_DLL)
#define PEL_SHIM_API __declspec(dllexport)
#elif defined(PEL_SHIM_DLL)
#define PEL_SHIM_API __declspec(dllimport)
#else
#define PEL_SHIM_API
#endif
#elif defined(__GNUC__)
#define PEL_SHIM_API __attribute__((visibility("default")))
#else
#define PEL_SHIM_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Versions and the common pieces */

/* The major version of this header's ABI: the shared library's SONAME
 * (libpelshim.so.1) carries it. */
#define PEL_SHIM_ABI_VERSION 1

/* The version of this header, the same as that of the pelx beside it; the
 * library that is loaded gives its own by pel_shim_version(). */
#define PEL_SHIM_VERSION_MAJOR 0
#define PEL_SHIM_VERSION_MINOR 1
#define PEL_SHIM_VERSION_PATCH 0
#define PEL_SHIM_VERSION_TEXT_(major, minor, patch) #major "." #minor "." #patch
#define PEL_SHIM_VERSION_OF_(major, minor, patch) PEL_SHIM_VERSION_TEXT_(major, minor, patch)
#define PEL_SHIM_VERSION_STRING \
    PEL_SHIM_VERSION_OF_(PEL_SHIM_VERSION_MAJOR, PEL_SHIM_VERSION_MINOR, PEL_SHIM_VERSION_PATCH)

/* Only a build of the library's tests defines PEL_SHIM_GROWN_FOR_TESTS:
 * every sized struct then ends in one field more, as a later header of this
 * ABI may give it, so that a caller built against this header can be run
 * against such a library. */
#ifdef PEL_SHIM_GROWN_FOR_TESTS
#define PEL_SHIM_GROWN_FIELD_ uint64_t grown;
#define PEL_SHIM_GROWN_INIT_ , 0
#else
#define PEL_SHIM_GROWN_FIELD_
#define PEL_SHIM_GROWN_INIT_
#endif

typedef enum pel_shim_status {
    PEL_SHIM_OK = 0,
    /* The input breaks a rule of the format, of a command name, or of what
     * the shim or any launch could use: *message says which. */
    PEL_SHIM_REFUSED = 1,
    /* A pointer that must be given is NULL, a size is too small or a byte
     * past the struct the library knows is set, a text is not UTF-8, a flag
     * or a number is unknown: *message says which. */
    PEL_SHIM_INVALID_ARGUMENT = 2,
    /* This build of the library carries no shim image for the machine. */
    PEL_SHIM_NO_IMAGE = 3,
    /* The directory to link is none, or the folder of global commands
     * cannot hold shims: *message says why; nothing was written. */
    PEL_SHIM_NOT_LINKABLE = 4,
    /* A link or placement wrote what it could, and a write or removal of at
     * least one record failed: each such record is `failed`, with why. */
    PEL_SHIM_WRITE_FAILED = 5,
    /* With PEL_SHIM_LINK_STRICT: every write went through, and at least one
     * command is refused, skipped or in conflict (its record says why). */
    PEL_SHIM_NOT_LINKED = 6,
    /* Memory ran out, or the library failed in a way it does not expect. */
    PEL_SHIM_OUT_OF_MEMORY = 7,
    PEL_SHIM_INTERNAL_ERROR = 8
} pel_shim_status;

/* The library's version, such as "0.1.0": the version of pelx beside it,
 * and PEL_SHIM_VERSION_STRING of the header it was built with. */
PEL_SHIM_API const char *pel_shim_version(void);
/* PEL_SHIM_ABI_VERSION as the loaded library was built with it. */
PEL_SHIM_API int pel_shim_abi_version(void);
/* The status's name, such as "PEL_SHIM_REFUSED"; "" for an unknown one.
 * The text is the library's and is never freed. */
PEL_SHIM_API const char *pel_shim_status_name(int status);
/* Frees a text or a buffer the library handed out; `memory` may be NULL. */
PEL_SHIM_API void pel_shim_free(void *memory);

/* ---- Bin metadata */

/* The flags, as the file's flags hold them. PEL_SHIM_FLAG_HAS_INTERPRETER
 * follows from an interpreter being given (a writer may set it beside one,
 * never without one); decoding reports it with the others. */
#define PEL_SHIM_FLAG_INTERPRETER_IS_RUNTIME 0x1u
#define PEL_SHIM_FLAG_INTERPRETER_IS_NODE 0x2u
#define PEL_SHIM_FLAG_HAS_INTERPRETER 0x4u
#define PEL_SHIM_FLAG_NO_NODE_MODULES_PREFIX 0x8u

/* The most the shim reads of a bin metadata file, in bytes: a longer file
 * is read no further. */
#define PEL_SHIM_METADATA_READ_LIMIT 65540

/* What a bin metadata file says: how the shim is to start its target. */
typedef struct pel_shim_metadata {
    size_t size; /* sizeof(pel_shim_metadata) */
    /* The target path as the file holds it, without its closing quote:
     * relative to the node_modules directory above the shim, with
     * backslashes ("tool\\cli.js"), unless PEL_SHIM_FLAG_NO_NODE_MODULES_PREFIX. */
    const char *target;
    /* The program that runs the target ("node"), without the space the
     * writer puts after it in the file; NULL: the target runs directly.
     * Every struct of this header spells it so. */
    const char *interpreter;
    uint32_t flags; /* PEL_SHIM_FLAG_INTERPRETER_IS_* and _NO_NODE_MODULES_PREFIX */
    PEL_SHIM_GROWN_FIELD_
} pel_shim_metadata;

/* Every field at its default: no target, no interpreter, no flags. */
#define PEL_SHIM_METADATA_INIT \
    { sizeof(pel_shim_metadata), NULL, NULL, 0 PEL_SHIM_GROWN_INIT_ }

/* The bytes of the bin metadata file of `metadata`, in *bytes (freed with
 * pel_shim_free) and *bytes_size, where the format takes it, a launch could
 * use it and the shim would not refuse it at every launch. `message` may be
 * NULL. Returns
 *  - PEL_SHIM_OK;
 *  - PEL_SHIM_REFUSED, with the reason `pelx write` gives;
 *  - PEL_SHIM_INVALID_ARGUMENT: `metadata`, `bytes`, `bytes_size` or the
 *    target NULL, the metadata's size too small or a byte past what the
 *    library knows set, the target or the interpreter not UTF-8, an unknown
 *    flag, or PEL_SHIM_FLAG_HAS_INTERPRETER without an interpreter;
 *  - PEL_SHIM_OUT_OF_MEMORY.
 * *bytes is NULL and *bytes_size 0 but on PEL_SHIM_OK. */
PEL_SHIM_API pel_shim_status pel_shim_encode(const pel_shim_metadata *metadata,
                                             unsigned char **bytes, size_t *bytes_size,
                                             char **message);

/* Every way the shim can fail to start its child; each ends it with exit
 * code 255 after its report on standard error. */
typedef enum pel_shim_failure_kind {
    PEL_SHIM_FAILURE_NODE_MODULES_DIR_NOT_FOUND = 0,
    PEL_SHIM_FAILURE_METADATA_OPEN_FAILED = 1,
    PEL_SHIM_FAILURE_METADATA_READ_FAILED = 2,
    PEL_SHIM_FAILURE_METADATA_NOT_FOUND = 3,
    PEL_SHIM_FAILURE_CREATE_PROCESS_FAILED = 4,
    PEL_SHIM_FAILURE_METADATA_INVALID = 5,
    PEL_SHIM_FAILURE_METADATA_OUT_OF_BOUNDS = 6,
    PEL_SHIM_FAILURE_EXECUTABLE_NOT_FOUND = 7,
    PEL_SHIM_FAILURE_INTERPRETER_NOT_FOUND = 8,
    PEL_SHIM_FAILURE_RUNTIME_NOT_INSTALLED = 9,
    PEL_SHIM_FAILURE_ELEVATION_REQUIRED = 10,
    PEL_SHIM_FAILURE_UNSAFE_CMD_ARGUMENT = 11
} pel_shim_failure_kind;

/* The operations of the shim's run, in its order; a failure names the one
 * that reported it. */
typedef enum pel_shim_operation {
    PEL_SHIM_OPERATION_READ_STARTUP_CONTEXT = 0,
    PEL_SHIM_OPERATION_OPEN_BIN_METADATA = 1,
    PEL_SHIM_OPERATION_SKIP_PROGRAM_NAME = 2,
    PEL_SHIM_OPERATION_NODE_MODULES_DIR_OF = 3,
    PEL_SHIM_OPERATION_READ_BIN_METADATA = 4,
    PEL_SHIM_OPERATION_DECODE_BIN_METADATA = 5,
    PEL_SHIM_OPERATION_BUILD_COMMAND_LINE = 6,
    PEL_SHIM_OPERATION_LAUNCH_CHILD = 7
} pel_shim_operation;

/* The kind's and the operation's names as pelx prints them
 * ("metadata_invalid", "decode_bin_metadata"); "" for an unknown one. */
PEL_SHIM_API const char *pel_shim_failure_kind_name(int kind);
PEL_SHIM_API const char *pel_shim_operation_name(int operation);

/* What the shim makes of a bin metadata file: the caller sets `size`
 * (PEL_SHIM_RESULT_INIT) and the library fills the fields it knows, as far
 * as the size holds them. Every pointer is NULL where the run did not get
 * that far, or the library's until pel_shim_result_free. Texts the shim
 * holds as UTF-16 are given as UTF-8; a lone surrogate among them becomes
 * the three bytes of its own value. */
typedef struct pel_shim_result {
    size_t size; /* sizeof(pel_shim_result), set by the caller */
    /* Nonzero: the shim ends with `failure_kind`, reported by `operation`,
     * writing the `report_size` bytes of `report` to standard error. */
    int failed;
    int failure_kind; /* a pel_shim_failure_kind */
    int operation;    /* a pel_shim_operation */
    char *report;
    size_t report_size;
    /* The file's fields, where the shim decoded it: the target without its
     * closing quote and the interpreter without the space after it (each
     * whole where the file, of another writer, holds none), NULL for none;
     * and the flags. What pel_shim_encode makes of a metadata decodes to
     * the same target, interpreter and flags (with
     * PEL_SHIM_FLAG_HAS_INTERPRETER beside an interpreter). */
    int decoded;
    char *target;
    char *interpreter;
    uint32_t flags;
    /* pel_shim_explain only: the NT path of the file the shim opens, the
     * arguments it passes on, the node_modules directory it found, the
     * child's command line and, where the shim would make one when the
     * program is not found, the command line of its retry with pel. */
    char *nt_path;
    char *argument_tail;
    char *node_modules_dir;
    char *command_line;
    char *pel_retry;
    PEL_SHIM_GROWN_FIELD_
} pel_shim_result;

/* Every field at its default: nothing filled. */
#define PEL_SHIM_RESULT_INIT                                                                 \
    {                                                                                        \
        sizeof(pel_shim_result), 0, 0, 0, NULL, 0, 0, NULL, NULL, 0, NULL, NULL, NULL, NULL, \
            NULL PEL_SHIM_GROWN_INIT_                                                        \
    }

/* Decodes `bytes` (the first PEL_SHIM_METADATA_READ_LIMIT of a file, or
 * fewer: what the shim reads) as the shim would at every launch, from the
 * shortest path and command line any launch has: `result` says whether it
 * fails and how, or gives the fields. `bytes` may be NULL where
 * `bytes_size` is 0; `message` may be NULL. Returns
 *  - PEL_SHIM_OK, whether the shim would fail or not;
 *  - PEL_SHIM_INVALID_ARGUMENT: `result` NULL, its size too small or a byte
 *    past what the library knows set, `bytes` NULL with a `bytes_size`, or
 *    more bytes than the read limit;
 *  - PEL_SHIM_OUT_OF_MEMORY.
 * On another status the result holds no text of the library's. */
PEL_SHIM_API pel_shim_status pel_shim_decode(const unsigned char *bytes, size_t bytes_size,
                                             pel_shim_result *result, char **message);

/* Runs the shim on `bytes` as if `image_path` (as Windows gives it, such as
 * "C:\\p\\node_modules\\.bin\\tool.exe") had been started with the command
 * line `command_line` (NULL: none): `result` gives the child's command line
 * or the failure report, as `pelx explain` prints them. `bytes` may be NULL
 * where `bytes_size` is 0; `command_line` and `message` may be NULL.
 * Returns the statuses of pel_shim_decode, and PEL_SHIM_INVALID_ARGUMENT
 * also for `image_path` NULL or empty, an image path or a command line not
 * UTF-8, or longer than Windows takes (32,767 UTF-16 units). */
PEL_SHIM_API pel_shim_status pel_shim_explain(const unsigned char *bytes, size_t bytes_size,
                                              const char *image_path, const char *command_line,
                                              pel_shim_result *result, char **message);

/* Frees what a result holds and sets its pointers to NULL, so that it may be
 * given to a call again. `result` may be NULL; one whose size is too small
 * is left as it is. */
PEL_SHIM_API void pel_shim_result_free(pel_shim_result *result);

/* ---- The shim images */

typedef enum pel_shim_machine {
    PEL_SHIM_MACHINE_X64 = 0,
    PEL_SHIM_MACHINE_ARM64 = 1
} pel_shim_machine;

/* The shim image the library carries for `machine`, the same bytes as the
 * release's pel-shim.exe: *bytes stays the library's while it is loaded.
 * Returns
 *  - PEL_SHIM_OK;
 *  - PEL_SHIM_NO_IMAGE where this build carries none for it;
 *  - PEL_SHIM_INVALID_ARGUMENT: `bytes` or `bytes_size` NULL, or an unknown
 *    machine.
 * *bytes is NULL and *bytes_size 0 but on PEL_SHIM_OK. */
PEL_SHIM_API pel_shim_status pel_shim_image(int machine, const unsigned char **bytes,
                                            size_t *bytes_size);

/* ---- Placing shims and linking */

/* The outcome of a record, as `pelx link --json` names it. */
typedef enum pel_shim_outcome {
    PEL_SHIM_OUTCOME_LINKED = 0,    /* written where nothing of it was */
    PEL_SHIM_OUTCOME_CHANGED = 1,   /* an older shim or bin metadata replaced */
    PEL_SHIM_OUTCOME_UNCHANGED = 2, /* already right, not touched */
    PEL_SHIM_OUTCOME_REFUSED = 3,   /* a rule refuses the command */
    PEL_SHIM_OUTCOME_SKIPPED = 4,   /* its target or its package cannot be linked */
    PEL_SHIM_OUTCOME_CONFLICT = 5,  /* its name is taken, or its NAME.exe is no shim */
    PEL_SHIM_OUTCOME_PRUNED = 6,    /* a shim removed: no package gives it, or pel_shim_remove */
    PEL_SHIM_OUTCOME_FAILED = 7,    /* a write or removal failed */
    PEL_SHIM_OUTCOME_ABSENT = 8     /* pel_shim_remove: there is no NAME.exe to remove */
} pel_shim_outcome;

/* One record: the same fields as a command of `pelx link --json`, each NULL
 * where the document holds null. It and everything it points to live until
 * the callback returns; `size` is sizeof the struct the library fills, and
 * a field past it is not there (a caller reads it as its default). */
typedef struct pel_shim_record {
    size_t size;
    const char *node_modules; /* relative to the directory linked; "." for it */
    const char *package;      /* NULL for a pruned shim or a placed command */
    const char *command;      /* NULL for a package skipped whole */
    int outcome;              /* a pel_shim_outcome */
    const char *outcome_name; /* "linked", "changed", ... */
    const char *reason;
    const char *target; /* as the bin metadata holds it, without its closing quote */
    /* As pel_shim_metadata spells it ("node"); `pelx link --json` gives the
     * file's text, with the space after it ("node "). */
    const char *interpreter;
    const char *const *warnings;
    size_t warning_count;
    const char *const *removed; /* the files of .bin removed for it (a NAME.ps1) */
    size_t removed_count;
    PEL_SHIM_GROWN_FIELD_
} pel_shim_record;

/* Every field at its default, as a record holds a field past its size. */
#define PEL_SHIM_RECORD_INIT                                                                 \
    {                                                                                        \
        sizeof(pel_shim_record), NULL, NULL, NULL, 0, NULL, NULL, NULL, NULL, NULL, 0, NULL, \
            0 PEL_SHIM_GROWN_INIT_                                                           \
    }

/* Called once for every record, on the calling thread. */
typedef void (*pel_shim_record_callback)(void *context, const pel_shim_record *record);

/* How a link or a placement writes, as pelx link's options of those names. */
#define PEL_SHIM_LINK_RECURSIVE 0x1u        /* --recursive (pel_shim_link_tree only) */
#define PEL_SHIM_LINK_DRY_RUN 0x2u          /* --dry-run: write nothing */
#define PEL_SHIM_LINK_COPY 0x4u             /* --copy: no hard links */
#define PEL_SHIM_LINK_PRUNE 0x8u            /* --prune */
#define PEL_SHIM_LINK_REPLACE_FOREIGN 0x10u /* --replace-foreign */
#define PEL_SHIM_LINK_KEEP_PS1 0x20u        /* --keep-ps1 */
#define PEL_SHIM_LINK_STRICT 0x40u          /* --strict: PEL_SHIM_NOT_LINKED */

typedef struct pel_shim_link_options {
    size_t size;    /* sizeof(pel_shim_link_options) */
    uint32_t flags; /* PEL_SHIM_LINK_* */
    /* The image every NAME.exe holds: `image` (image_size bytes, a Windows
     * program), or where it is NULL the one carried for `machine`. */
    int machine; /* a pel_shim_machine */
    const unsigned char *image;
    size_t image_size;
    /* --global PREFIX: the folder of global commands that gets the shims of
     * the packages of node_modules, with their targets from the folder above
     * it; NULL: node_modules/.bin. */
    const char *global_prefix;
    PEL_SHIM_GROWN_FIELD_
} pel_shim_link_options;

/* Every field at its default: no flags, the x64 image carried, no global
 * prefix; what a NULL `options` means. */
#define PEL_SHIM_LINK_OPTIONS_INIT \
    { sizeof(pel_shim_link_options), 0, PEL_SHIM_MACHINE_X64, NULL, 0, NULL PEL_SHIM_GROWN_INIT_ }

/* The statuses of a placement and a link:
 *  - PEL_SHIM_OK: every write went through; commands refused, skipped or
 *    in conflict are records that say why;
 *  - PEL_SHIM_NOT_LINKED: as PEL_SHIM_OK, with PEL_SHIM_LINK_STRICT and a
 *    command not linked;
 *  - PEL_SHIM_WRITE_FAILED: at least one record `failed`;
 *  - PEL_SHIM_NO_IMAGE: no image given, and none carried for the machine;
 *  - PEL_SHIM_INVALID_ARGUMENT, with nothing written: a pointer that must
 *    be given NULL, a size too small or a byte past what the library knows
 *    set, a text not UTF-8, an unknown flag or machine, an image that is
 *    no Windows program;
 *  - PEL_SHIM_OUT_OF_MEMORY.
 * In every call below `options` (the defaults), `callback` (no records
 * given), `context` and `message` may be NULL. */

/* Places NAME.exe and NAME.pelx in the directory `bin` for the command
 * `name` that runs as `metadata` says, through pelx link's writes: a free
 * name created new, a file already right left alone, a running image
 * renamed aside, the NAME.ps1 for the same target removed (unless
 * PEL_SHIM_LINK_KEEP_PS1), and a NAME.exe that is no shim left as a
 * conflict (unless PEL_SHIM_LINK_REPLACE_FOREIGN). `bin` is made where it
 * is missing. The callback gets the one record; `options` may be NULL for
 * the defaults. A new NAME.exe is a hard link of the file that a NAME.exe
 * of `bin` beside its NAME.pelx already holds, where that file is the
 * image (unless PEL_SHIM_LINK_COPY), as every shim that pelx link writes
 * in a .bin is a name of one file; else a file of its own, which the next
 * placement links to. PEL_SHIM_LINK_PRUNE does nothing here: a placement
 * knows no command but its own. `bin`, `name` and `metadata` must be
 * given (`bin` not empty), and `metadata` as pel_shim_encode takes it.
 * Returns the statuses of a link but PEL_SHIM_NOT_LINKABLE: the options'
 * PEL_SHIM_LINK_RECURSIVE or a global prefix is PEL_SHIM_INVALID_ARGUMENT. */
PEL_SHIM_API pel_shim_status pel_shim_place(const char *bin, const char *name,
                                            const pel_shim_metadata *metadata,
                                            const pel_shim_link_options *options,
                                            pel_shim_record_callback callback, void *context,
                                            char **message);

/* Takes the command `name` out of the directory `bin`, the inverse of
 * pel_shim_place: NAME.exe and then NAME.pelx removed where NAME.exe is a
 * shim as pelx link knows one (it holds an image the library carries or
 * the options' image, or it lies beside bin metadata the shim accepts),
 * and a NAME.exe still running renamed aside, which a later placement, link
 * or removal in `bin` removes once it has ended. A NAME.pelx goes only with
 * its shim. The callback gets the one record: `pruned` where the shim went,
 * `absent` where `bin` holds no NAME.exe (also where `bin` does not exist),
 * `conflict` where NAME.exe is no shim and is left as it is (unless
 * PEL_SHIM_LINK_REPLACE_FOREIGN, which removes any file of that name),
 * `refused` where no command can have the name, `failed` with why.
 * `options` may be NULL for the defaults; PEL_SHIM_LINK_DRY_RUN removes
 * nothing and gives the same record, PEL_SHIM_LINK_STRICT makes a conflict
 * or a refusal PEL_SHIM_NOT_LINKED, and the flags of placing and linking
 * alone (COPY, PRUNE, KEEP_PS1) do nothing here. `bin` and `name` must be
 * given (`bin` not empty). Returns the statuses of a link but
 * PEL_SHIM_NOT_LINKABLE and PEL_SHIM_NO_IMAGE (a removal writes no image):
 * the options' PEL_SHIM_LINK_RECURSIVE or a global prefix is
 * PEL_SHIM_INVALID_ARGUMENT. */
PEL_SHIM_API pel_shim_status pel_shim_remove(const char *bin, const char *name,
                                             const pel_shim_link_options *options,
                                             pel_shim_record_callback callback, void *context,
                                             char **message);

/* One command of a package's bin map: a key of package.json's `bin` (or the
 * package's name for a `bin` that is one path) and its path. */
typedef struct pel_shim_bin {
    const char *name;
    const char *path;
} pel_shim_bin;

/* A package as its package manager holds it. */
typedef struct pel_shim_package {
    size_t size; /* sizeof(pel_shim_package) */
    /* Its directory below node_modules: "tool" or "@scope/tool". */
    const char *name;
    const pel_shim_bin *bins;
    size_t bin_count;
    /* package.json's directories.bin where it has no `bin`; NULL: none. */
    const char *bin_directory;
    PEL_SHIM_GROWN_FIELD_
} pel_shim_package;

/* Every field at its default: no name, no bins, no directories.bin. */
#define PEL_SHIM_PACKAGE_INIT \
    { sizeof(pel_shim_package), NULL, NULL, 0, NULL PEL_SHIM_GROWN_INIT_ }

/* Links the `package_count` packages of the directory `node_modules` that
 * the caller holds, as pelx link would had it read their package.json files:
 * the same rules for every name, path and target (the targets' first lines
 * are read), names claimed in the packages' sorted order, and the same
 * writes into node_modules/.bin (or the global prefix). No package.json is
 * read and node_modules is not listed; with PEL_SHIM_LINK_PRUNE the packages
 * given are taken as all of node_modules. The callback gets every record, in
 * the order of the report. `node_modules` must be given and not empty, and
 * so must every package of `packages` (NULL only where `package_count` is
 * 0), its name and, where its bin_count is not 0, its bins, with the name
 * and the path of each. Returns the statuses of a link, and
 * PEL_SHIM_NOT_LINKABLE where `node_modules` is no directory or the global
 * prefix cannot hold shims (nothing written); PEL_SHIM_LINK_RECURSIVE is
 * PEL_SHIM_INVALID_ARGUMENT. */
PEL_SHIM_API pel_shim_status pel_shim_link_packages(const char *node_modules,
                                                    const pel_shim_package *const *packages,
                                                    size_t package_count,
                                                    const pel_shim_link_options *options,
                                                    pel_shim_record_callback callback,
                                                    void *context, char **message);

/* `pelx link node_modules` with `options`: reads the tree and links it; the
 * callback gets every record, in the order of the report. `node_modules`
 * must be given and not empty. Returns the statuses of a link, and
 * PEL_SHIM_NOT_LINKABLE as pel_shim_link_packages does. */
PEL_SHIM_API pel_shim_status pel_shim_link_tree(const char *node_modules,
                                                const pel_shim_link_options *options,
                                                pel_shim_record_callback callback, void *context,
                                                char **message);

#ifdef __cplusplus
}
#endif

#endif
