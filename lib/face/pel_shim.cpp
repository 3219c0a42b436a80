// The C face of the link engine: each call converts its arguments, calls
// what pelx calls, and converts the result back. No rule is decided here
// but what a C caller can get wrong (a NULL, a size, a text that is not
// UTF-8), and every call catches what the C++ below it may throw.

#include "pel_shim.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "lib/engine/file_access.h"
#include "lib/engine/link_plan.h"
#include "lib/engine/link_run.h"
#include "lib/engine/link_writes.h"
#include "lib/engine/metadata_check.h"
#include "lib/engine/shim_image.h"
#include "lib/engine/shim_run.h"
#include "lib/text/utf8.h"
#include "src/format/metadata_layout.h"
#include "src/launch/stages.h"
#include "src/report/failure.h"

// The header's numbers are the engine's; each list is tied to its one
// source here.
static_assert(PEL_SHIM_METADATA_READ_LIMIT == metadata_read_limit_bytes);
// fill_result hands the engine's flag word out with nothing but a mask, so a caller can read its
// bits by the header's names only while these four pairs are equal.
static_assert(PEL_SHIM_FLAG_INTERPRETER_IS_RUNTIME == interpreter_is_runtime);
static_assert(PEL_SHIM_FLAG_INTERPRETER_IS_NODE == interpreter_is_node);
static_assert(PEL_SHIM_FLAG_HAS_INTERPRETER == has_interpreter);
static_assert(PEL_SHIM_FLAG_NO_NODE_MODULES_PREFIX == no_node_modules_prefix);

// The code goes to the caller as a plain cast to int in fill_result, with no table between. A
// renumbered enumerator on either side therefore has to stop the build, and the message names it.
#define PEL_SHIM_SAME_KIND(name, header)                                    \
    static_assert(static_cast<int>(FailureCode::name) == PEL_SHIM_##header, \
                  #name " has the header's number");
PEL_SHIM_SAME_KIND(node_modules_dir_not_found, FAILURE_NODE_MODULES_DIR_NOT_FOUND)
PEL_SHIM_SAME_KIND(metadata_open_failed, FAILURE_METADATA_OPEN_FAILED)
PEL_SHIM_SAME_KIND(metadata_read_failed, FAILURE_METADATA_READ_FAILED)
PEL_SHIM_SAME_KIND(metadata_not_found, FAILURE_METADATA_NOT_FOUND)
PEL_SHIM_SAME_KIND(create_process_failed, FAILURE_CREATE_PROCESS_FAILED)
PEL_SHIM_SAME_KIND(metadata_invalid, FAILURE_METADATA_INVALID)
PEL_SHIM_SAME_KIND(metadata_out_of_bounds, FAILURE_METADATA_OUT_OF_BOUNDS)
PEL_SHIM_SAME_KIND(executable_not_found, FAILURE_EXECUTABLE_NOT_FOUND)
PEL_SHIM_SAME_KIND(interpreter_not_found, FAILURE_INTERPRETER_NOT_FOUND)
PEL_SHIM_SAME_KIND(runtime_not_installed, FAILURE_RUNTIME_NOT_INSTALLED)
PEL_SHIM_SAME_KIND(elevation_required, FAILURE_ELEVATION_REQUIRED)
PEL_SHIM_SAME_KIND(unsafe_cmd_argument, FAILURE_UNSAFE_CMD_ARGUMENT)
static_assert(failure_code_count == PEL_SHIM_FAILURE_UNSAFE_CMD_ARGUMENT + 1);
#undef PEL_SHIM_SAME_KIND

// Same tie for the operation a failure ended in. The size check after the list also keeps
// pel_shim_operation_name within operation_names, since that function takes LAUNCH_CHILD as the
// last index.
#define PEL_SHIM_SAME_OPERATION(name, header)                                       \
    static_assert(static_cast<int>(Operation::name) == PEL_SHIM_OPERATION_##header, \
                  #name " has the header's number");
PEL_SHIM_SAME_OPERATION(read_startup_context, READ_STARTUP_CONTEXT)
PEL_SHIM_SAME_OPERATION(open_bin_metadata, OPEN_BIN_METADATA)
PEL_SHIM_SAME_OPERATION(skip_program_name, SKIP_PROGRAM_NAME)
PEL_SHIM_SAME_OPERATION(node_modules_dir_of, NODE_MODULES_DIR_OF)
PEL_SHIM_SAME_OPERATION(read_bin_metadata, READ_BIN_METADATA)
PEL_SHIM_SAME_OPERATION(decode_bin_metadata, DECODE_BIN_METADATA)
PEL_SHIM_SAME_OPERATION(build_command_line, BUILD_COMMAND_LINE)
PEL_SHIM_SAME_OPERATION(launch_child, LAUNCH_CHILD)
static_assert(std::size(operation_names) == PEL_SHIM_OPERATION_LAUNCH_CHILD + 1);
#undef PEL_SHIM_SAME_OPERATION

// report_records casts each record's outcome to int, so these numbers are what a callback
// compares. The count check after the list stops the build when the engine gains an outcome the
// header lacks.
#define PEL_SHIM_SAME_OUTCOME(name, header)                                     \
    static_assert(static_cast<int>(Outcome::name) == PEL_SHIM_OUTCOME_##header, \
                  #name " has the header's number");
PEL_SHIM_SAME_OUTCOME(linked, LINKED)
PEL_SHIM_SAME_OUTCOME(changed, CHANGED)
PEL_SHIM_SAME_OUTCOME(unchanged, UNCHANGED)
PEL_SHIM_SAME_OUTCOME(refused, REFUSED)
PEL_SHIM_SAME_OUTCOME(skipped, SKIPPED)
PEL_SHIM_SAME_OUTCOME(conflict, CONFLICT)
PEL_SHIM_SAME_OUTCOME(pruned, PRUNED)
PEL_SHIM_SAME_OUTCOME(failed, FAILED)
PEL_SHIM_SAME_OUTCOME(absent, ABSENT)
static_assert(outcome_count == PEL_SHIM_OUTCOME_ABSENT + 1);
#undef PEL_SHIM_SAME_OUTCOME

namespace {

// What a call could not do, with the status it ends with.
struct Refusal {
    // Returned to the C caller as it stands by guarded.
    pel_shim_status status;
    // An empty text leaves the caller's message NULL.
    std::string why;
};

// Copies by length, so NULs inside the text survive, and adds one of its own: "x64" takes 4 bytes.
// The memory comes from malloc because callers give it back through pel_shim_free, which is
// std::free; new[] would not match that.
char* owned_text(std::string_view text) {
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy == nullptr) throw std::bad_alloc();
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

// Runs `body`, which gives the status or throws a Refusal; sets *message to
// what there is to say. Nothing thrown below leaves this function.
template <class Body>
pel_shim_status guarded(char** message, Body body) {
    // Cleared before anything can fail, so after every status the caller's pointer is either NULL
    // or a text it owns, and never a leftover of an earlier call.
    if (message != nullptr) *message = nullptr;
    // May itself throw std::bad_alloc, from owned_text, while it runs inside one of the handlers
    // below.
    auto say = [&](pel_shim_status status, std::string_view why) {
        if (message != nullptr && !why.empty()) *message = owned_text(why);
        return status;
    };
    // Two levels are needed because an exception thrown inside a handler is not caught by the
    // handlers beside it. When `say` runs out of memory, only the outer try keeps that exception
    // from crossing into C.
    try {
        try {
            return body();
        } catch (const Refusal& refusal) {
            // Refusal does not derive from std::exception, so without its own handler it would end
            // as an unknown exception and lose its status.
            return say(refusal.status, refusal.why);
        } catch (const std::bad_alloc&) {
            // Has to stand before the std::exception handler, which is its base and would take it
            // first. No message is made, since that would need memory again.
            return PEL_SHIM_OUT_OF_MEMORY;
        } catch (const std::exception& exception) {
            return say(PEL_SHIM_INTERNAL_ERROR, exception.what());
        } catch (...) {
            return say(PEL_SHIM_INTERNAL_ERROR, "an unknown exception");
        }
    } catch (...) {
        // The message itself could not be made.
        return PEL_SHIM_OUT_OF_MEMORY;
    }
}

// Must run under guarded, which turns the throw into a status. Being noreturn, it can also end a
// switch case without a break, as request_of relies on.
[[noreturn]] void refuse(pel_shim_status status, std::string why) {
    throw Refusal{status, std::move(why)};
}

// `what` is the subject of the message, so it is passed as a noun phrase: "the command name" gives
// "the command name is not given".
void require(bool given, const char* what) {
    if (!given) refuse(PEL_SHIM_INVALID_ARGUMENT, std::string(what) + " is not given");
}

// The least size the library takes of each struct a caller sizes: the end
// of its fields of ABI 1, which every caller of this ABI has.
#define PEL_SHIM_END_OF(type, field) (offsetof(type, field) + sizeof(type::field))
// A struct without a specialization gets 0, and require_size would then accept every size for it,
// so each struct passed to it needs its own line here. The field named is the last of ABI 1 and
// stays the same when later fields are added, or older callers would be turned away. Padding after
// that field is not counted.
template <class Struct>
constexpr size_t first_size = 0;
template <>
constexpr size_t first_size<pel_shim_metadata> = PEL_SHIM_END_OF(pel_shim_metadata, flags);
template <>
constexpr size_t first_size<pel_shim_result> = PEL_SHIM_END_OF(pel_shim_result, pel_retry);
template <>
constexpr size_t first_size<pel_shim_link_options> = PEL_SHIM_END_OF(pel_shim_link_options,
                                                                     global_prefix);
template <>
constexpr size_t first_size<pel_shim_package> = PEL_SHIM_END_OF(pel_shim_package, bin_directory);
#undef PEL_SHIM_END_OF

// A struct the caller sizes, as the growth rule of the header takes it: of
// its fields of ABI 1 at least, and of the fields of a newer header only
// where they hold their defaults, which are zero.
template <class Struct>
void require_size(const Struct* given, const char* what) {
    // The pointer is tested before the size is read through it, and the size before any other
    // field is looked at.
    require(given != nullptr, what);
    if (given->size < first_size<Struct>) {
        refuse(PEL_SHIM_INVALID_ARGUMENT, "the size of " + std::string(what) + ", " +
                                              std::to_string(given->size) + ", is below " +
                                              std::to_string(first_size<Struct>) +
                                              ", the end of its fields of ABI 1");
    }
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(given);
    // Starts at the first byte this library has no field for, and does not run at all for a caller
    // of the same or a smaller size. If the struct had 64 bytes here and the caller gave a size of
    // 72, bytes 64 to 71 would each have to be zero. This way a setting the library cannot honour
    // is refused and not ignored.
    for (size_t at = sizeof(Struct); at < given->size; ++at) {
        if (bytes[at] != 0) {
            refuse(PEL_SHIM_INVALID_ARGUMENT,
                   "byte " + std::to_string(at) + " of " + what +
                       " is not zero: this library knows the first " +
                       std::to_string(sizeof(Struct)) +
                       " bytes of it, and a field of a newer header only at its default");
        }
    }
}

// The caller's struct as the library reads it: the fields its size holds,
// every other field at its default.
template <class Struct>
Struct taken(const Struct* given, const Struct& defaults, const char* what) {
    // Comes first, since it proves that `size` bytes start at `given` as far as ABI 1 and that
    // nothing is set beyond what is known here.
    require_size(given, what);
    Struct copy = defaults;
    // The smaller of the two sizes bounds both sides: an older, shorter struct is not read past
    // its end, and a newer, longer one does not overrun the copy. Fields past the caller's size
    // keep the default laid down just before.
    std::memcpy(&copy, given, std::min(given->size, sizeof copy));
    // The memcpy brought in the caller's size; the copy is whole, so it states its own.
    copy.size = sizeof copy;
#ifdef PEL_SHIM_GROWN_FOR_TESTS
    // The field a later header adds, in the build of the tests that has it:
    // a read of it past the caller's size would see the caller's other bytes.
    if (copy.grown != 0) {
        refuse(PEL_SHIM_INVALID_ARGUMENT, std::string(what) + "'s grown field is set");
    }
#endif
    return copy;
}

// Whether the caller's struct holds `member` whole: a field its size does
// not hold is never written. Every field of ABI 1 is held; a later one is
// written only where this holds.
template <class Struct, class Field>
bool holds(const Struct* given, Field Struct::*member) {
    // The offset is worked out from addresses because offsetof cannot take a pointer to member. No
    // field is read: a field of 8 bytes at offset 40 is held from a size of 48 on.
    size_t offset = static_cast<size_t>(reinterpret_cast<const char*>(&(given->*member)) -
                                        reinterpret_cast<const char*>(given));
    return offset + sizeof(Field) <= given->size;
}

// `what` names the argument in the message. The callers here rule out NULL before they pass a text
// in.
std::u16string utf16_text(const char* text, const char* what) {
    std::u16string units;
    if (!utf16_of_utf8(text, &units)) {
        refuse(PEL_SHIM_INVALID_ARGUMENT, std::string(what) + " is not UTF-8");
    }
    return units;
}

// A text the engine takes as UTF-8 as it is (NULL, where it may be, stays
// NULL).
const char* utf8_text(const char* text, const char* what) {
    // The conversion is made only for its check and its result is dropped. What is returned is the
    // caller's own pointer, so nothing is owned and it lives as long as the caller's text.
    if (text != nullptr) utf16_text(text, what);
    return text;
}

constexpr pel_shim_metadata default_metadata = PEL_SHIM_METADATA_INIT;

MetadataSpec spec_of(const pel_shim_metadata* given) {
    // Everything below reads the copy, where a field the caller's size does not reach holds its
    // default, and not the caller's struct.
    const pel_shim_metadata taken_metadata = taken(given, default_metadata, "the metadata");
    const pel_shim_metadata* metadata = &taken_metadata;
    require(metadata->target != nullptr, "the metadata's target");
    constexpr uint32_t known = PEL_SHIM_FLAG_INTERPRETER_IS_RUNTIME |
                               PEL_SHIM_FLAG_INTERPRETER_IS_NODE | PEL_SHIM_FLAG_HAS_INTERPRETER |
                               PEL_SHIM_FLAG_NO_NODE_MODULES_PREFIX;
    // A bit outside the four is an error, so a flag of a newer header is not dropped in silence.
    if (metadata->flags & ~known) {
        refuse(PEL_SHIM_INVALID_ARGUMENT, "the metadata's flags hold unknown bits");
    }
    // Only this direction is a contradiction. An interpreter given without the flag is accepted,
    // as the pointer decides below.
    if ((metadata->flags & PEL_SHIM_FLAG_HAS_INTERPRETER) && metadata->interpreter == nullptr) {
        refuse(PEL_SHIM_INVALID_ARGUMENT,
               "the metadata's flags say it has an interpreter, and none is given");
    }
    MetadataSpec spec;
    spec.target = utf16_text(metadata->target, "the metadata's target");
    // Taken from the pointer and not from the flag, so a caller may leave the flag out. After the
    // check above, the two can differ only by a flag left unset.
    spec.has_interpreter = metadata->interpreter != nullptr;
    if (spec.has_interpreter) {
        spec.interpreter = utf16_text(metadata->interpreter, "the metadata's interpreter");
    }
    spec.interpreter_is_node = metadata->flags & PEL_SHIM_FLAG_INTERPRETER_IS_NODE;
    spec.interpreter_is_runtime = metadata->flags & PEL_SHIM_FLAG_INTERPRETER_IS_RUNTIME;
    spec.no_node_modules_prefix = metadata->flags & PEL_SHIM_FLAG_NO_NODE_MODULES_PREFIX;
    return spec;
}

// Keeps absent and empty apart: no value gives NULL, while an empty text gives an allocated ""
// that has to be freed like the others.
char* owned_or_null(const std::optional<std::u16string>& text) {
    return text ? owned_text(utf8_of(*text)) : nullptr;
}

// The interpreter as the header spells it: without the space the writer
// puts after it, where the file holds one.
std::u16string interpreter_of(const std::u16string& text) {
    // Takes off one space at most: "node " becomes "node", and "node" or an empty text stays as it
    // is. The test for empty has to come first, as back() needs a character.
    return !text.empty() && text.back() == u' ' ? text.substr(0, text.size() - 1) : text;
}

// Fills the fields of `result` that the library knows and the caller's size
// holds; the caller's bytes past them are left as they are.
void fill_result(const ShimOutcome& outcome, pel_shim_result* result) {
    // Saved because the memset below wipes it, and both pel_shim_result_free and the caller still
    // need it. Texts left from an earlier call are overwritten here without being freed, so a
    // caller who uses a result again frees it first.
    size_t size = result->size;
    std::memset(result, 0, std::min(size, sizeof *result));
    result->size = size;
    // From here on each text pointer is NULL or owned by the result. That is what lets the handler
    // below free a half-filled result when one of the copies runs out of memory.
    try {
        // Failure and metadata are filled independently, so a result may hold both. What the shim
        // would fail with is data here: the call itself still ends with PEL_SHIM_OK.
        if (outcome.failure) {
            const ShimFailure& failure = *outcome.failure;
            result->failed = 1;
            result->failure_kind = static_cast<int>(failure.code);
            result->operation = static_cast<int>(failure.ended_in);
            result->report = owned_text(failure.report);
            // The length without the closing NUL that owned_text adds.
            result->report_size = failure.report.size();
        }
        if (outcome.metadata) {
            const DecodedMetadata& metadata = *outcome.metadata;
            result->decoded = 1;
            result->target = owned_text(utf8_of(target_path_of(metadata.target)));
            // Without the flag the interpreter stays NULL from the memset, whatever the decoded
            // text holds.
            if (metadata.flags & has_interpreter) {
                result->interpreter = owned_text(utf8_of(interpreter_of(metadata.interpreter)));
            }
            // Shifting 1 by n and taking one away sets the n lowest bits, so an n of 4 would give
            // binary 1111. Bits above them are not the caller's to see.
            result->flags = metadata.flags & ((1u << flag_bits) - 1);  // without the magic
        }
        // Each of these stays NULL where the outcome has no value for it, so a caller tests every
        // pointer before reading it.
        result->nt_path = owned_or_null(outcome.nt_path);
        result->argument_tail = owned_or_null(outcome.argument_tail);
        result->node_modules_dir = owned_or_null(outcome.node_modules_dir);
        result->command_line = owned_or_null(outcome.command_line);
        result->pel_retry = owned_or_null(outcome.pel_retry);
#ifdef PEL_SHIM_GROWN_FOR_TESTS
        if (holds(result, &pel_shim_result::grown)) result->grown = 1;
#endif
    } catch (...) {
        // Sets the text pointers back to NULL as it frees them, so the caller may free the result
        // again after the failed call. The exception goes on to guarded, which picks the status.
        pel_shim_result_free(result);
        throw;
    }
}

// architecture_of uses the header's number directly as an index, so a machine added or moved in
// the table without the header would otherwise name the wrong one.
static_assert(std::size(shim_machines) == PEL_SHIM_MACHINE_ARM64 + 1 &&
                  shim_machines[PEL_SHIM_MACHINE_X64] == "x64" &&
                  shim_machines[PEL_SHIM_MACHINE_ARM64] == "arm64",
              "pel_shim_machine numbers shim_machines in their order");

// A machine of the header as `pelx link --arch` names it; nullptr for one
// it does not know.
const char* architecture_of(int machine) {
    // The number comes from C and may be anything, negative included, so both ends are tested
    // before it is used as an index. The pointer is later read up to a NUL, so an entry of the
    // table has to end in one.
    return machine >= 0 && machine < static_cast<int>(std::size(shim_machines))
               ? shim_machines[machine].data()
               : nullptr;
}

// What the shim reads of a file, from the caller's bytes: no more than it
// reads at most.
std::string shim_read_of(const unsigned char* bytes, size_t bytes_size) {
    // Larger input is refused and not cut, so the answer is never about a part of what was given.
    // Exactly the limit is accepted.
    if (bytes_size > metadata_read_limit_bytes) {
        refuse(PEL_SHIM_INVALID_ARGUMENT, "the shim reads no more than " +
                                              std::to_string(metadata_read_limit_bytes) +
                                              " bytes of its file; give those");
    }
    // Built with a length, so zero bytes within the file are kept. NULL with a size of 0, which
    // decode and explain let through, gives an empty text.
    return std::string(reinterpret_cast<const char*>(bytes), bytes_size);
}

constexpr pel_shim_link_options default_options = PEL_SHIM_LINK_OPTIONS_INIT;
constexpr pel_shim_package default_package = PEL_SHIM_PACKAGE_INIT;

// The caller's options as the library reads them; NULL: the defaults.
pel_shim_link_options options_of(const pel_shim_link_options* given) {
    // The options are the one sized struct that may be NULL; for the others require_size refuses
    // it.
    if (given == nullptr) return default_options;
    return taken(given, default_options, "the options");
}

// The engine's request from the caller's options, the image every NAME.exe
// is to hold among them. A removal writes no image (`writes_image` false):
// where the library carries none for the machine, the image is empty, and a
// shim is known by the images it carries.
LinkRequest request_of(const pel_shim_link_options& taken_options,
                       const std::filesystem::path& node_modules, bool writes_image = true) {
    const pel_shim_link_options* given = &taken_options;
    constexpr uint32_t known =
        PEL_SHIM_LINK_RECURSIVE | PEL_SHIM_LINK_DRY_RUN | PEL_SHIM_LINK_COPY | PEL_SHIM_LINK_PRUNE |
        PEL_SHIM_LINK_REPLACE_FOREIGN | PEL_SHIM_LINK_KEEP_PS1 | PEL_SHIM_LINK_STRICT;
    // Done before the flags are spread over the request, so no bit is lost unnoticed there.
    if (given->flags & ~known) refuse(PEL_SHIM_INVALID_ARGUMENT, "the options hold unknown flags");
    LinkRequest request;
    request.node_modules = node_modules;
    request.recursive = given->flags & PEL_SHIM_LINK_RECURSIVE;
    request.dry_run = given->flags & PEL_SHIM_LINK_DRY_RUN;
    request.copy = given->flags & PEL_SHIM_LINK_COPY;
    request.prune = given->flags & PEL_SHIM_LINK_PRUNE;
    request.replace_foreign = given->flags & PEL_SHIM_LINK_REPLACE_FOREIGN;
    request.keep_ps1 = given->flags & PEL_SHIM_LINK_KEEP_PS1;
    const char* architecture = architecture_of(given->machine);
    // The machine matters only for choosing a carried image. With an image of the caller's own an
    // unknown machine is accepted, and goes to find_shim_image as an empty name.
    if (given->image == nullptr && architecture == nullptr) {
        refuse(PEL_SHIM_INVALID_ARGUMENT, "the options' machine is unknown");
    }
    std::optional<std::string_view> image;
    if (given->image != nullptr) {
        // A view of the caller's bytes, not a copy. A pointer with a size of 0 still counts as an
        // image given, so it does not fall back to the carried one.
        image = std::string_view(reinterpret_cast<const char*>(given->image), given->image_size);
    }
    std::string why;
    switch (
        find_shim_image(architecture == nullptr ? "" : architecture, image, &request.image, &why)) {
    case ImageFound::found:
        break;
    case ImageFound::not_a_program:
        // `why` is the rest of a sentence, here and in the next case. No break follows because
        // refuse does not return.
        refuse(PEL_SHIM_INVALID_ARGUMENT, "the image given " + why);
    case ImageFound::not_carried:
        // A placement or a link cannot go on without an image, but a removal can, so there the
        // empty image is let through.
        if (writes_image) {
            refuse(PEL_SHIM_NO_IMAGE, "this library " + why + "; give one in the options' image");
        }
        break;
    }
    if (given->global_prefix != nullptr) {
        request.global_prefix =
            path_of_utf8(utf8_text(given->global_prefix, "the options' global prefix"));
        // Reads global_prefix and node_modules from the request, so both have to be set before
        // this. A prefix that does not fit ends the whole call before any command is planned.
        if (!global_target_base(request.global_prefix, request.node_modules,
                                &request.global_target_base, &why)) {
            refuse(PEL_SHIM_NOT_LINKABLE, why);
        }
    }
    return request;
}

// A placement or a removal is of the directory given.
void require_one_directory(const pel_shim_link_options& options, const char* done) {
    // Called before request_of, so neither setting reaches the engine from a call about one
    // command. `done` completes the message: "placed in" gives "a command is placed in the
    // directory given".
    if ((options.flags & PEL_SHIM_LINK_RECURSIVE) || options.global_prefix != nullptr) {
        refuse(PEL_SHIM_INVALID_ARGUMENT,
               std::string("a command is ") + done +
                   " the directory given: no recursion, no global prefix");
    }
}

// The pointer borrows from `text` and is valid only while that string lives unchanged.
const char* text_or_null(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

// Hands every record to the callback, as `pelx link --json` lists them, and
// gives the run's status: its verdict, where a command not linked fails the
// call only with PEL_SHIM_LINK_STRICT in `options`.
pel_shim_status report_records(const std::vector<BinPlan>& plans,
                               const pel_shim_link_options& options,
                               pel_shim_record_callback callback, void* context) {
    for (const BinPlan& plan : plans) {
        for (const CommandRecord& record : plan.records) {
            // Without a callback the records are passed over, but the verdict below is still
            // counted from them.
            if (callback == nullptr) continue;
            // These arrays and the strings they point to belong to this turn of the loop and to
            // the plan. A callback that wants to keep anything of a record has to copy it before
            // it returns.
            std::vector<const char*> warnings, removed;
            for (const std::string& warning : record.warnings) warnings.push_back(warning.c_str());
            for (const std::string& name : record.removed) removed.push_back(name.c_str());
            pel_shim_record given = PEL_SHIM_RECORD_INIT;
            given.node_modules = record.node_modules.c_str();
            given.package = text_or_null(record.package);
            // Goes by has_command and not by emptiness, unlike the package above, so an empty
            // command name can be told from none. The interpreter below is treated the same way.
            given.command = record.has_command ? record.command.c_str() : nullptr;
            given.outcome = static_cast<int>(record.outcome);
            given.outcome_name = info_of(record.outcome).name;
            given.reason = text_or_null(record.reason);
            given.target = text_or_null(record.target);
            given.interpreter = record.has_interpreter ? record.interpreter.c_str() : nullptr;
            // For an empty list this pointer may be NULL or not, so the count is what tells a
            // callback how much to read.
            given.warnings = warnings.data();
            given.warning_count = warnings.size();
            given.removed = removed.data();
            given.removed_count = removed.size();
#ifdef PEL_SHIM_GROWN_FOR_TESTS
            given.grown = 1;
#endif
            // The engine's work is over by now, so nothing a callback does holds back a change. An
            // exception from it would end in guarded, with the records after it not reported.
            callback(context, &given);
        }
    }
    // Counted over all plans at once, after the last record has been handed out. The callback
    // therefore sees every record even when the call then ends with a failing status.
    switch (link_verdict(outcome_counts(plans))) {
    case LinkVerdict::done:
        return PEL_SHIM_OK;
    case LinkVerdict::not_linked:
        return options.flags & PEL_SHIM_LINK_STRICT ? PEL_SHIM_NOT_LINKED : PEL_SHIM_OK;
    case LinkVerdict::write_failed:
        return PEL_SHIM_WRITE_FAILED;
    }
    // Reached only by a verdict outside the three cases, as each of them returns.
    return PEL_SHIM_INTERNAL_ERROR;
}

// The directory of shims a placement or a removal takes, with the command's
// name checked beside it.
std::filesystem::path directory_of_one_command(const char* bin, const char* name) {
    // An empty directory is refused along with NULL. For the name only NULL is refused here, and
    // an empty one goes on to the engine.
    require(bin != nullptr && *bin != '\0', "the directory of shims");
    require(name != nullptr, "the command name");
    std::filesystem::path directory = path_of_utf8(utf8_text(bin, "the directory of shims"));
    // Called for its check alone; the caller of this function goes on using `name` itself.
    utf8_text(name, "the command name");
    return directory;
}

}  // namespace

extern "C" {

// A constant of the library, like the names the functions below return: the caller does not free
// it.
const char* pel_shim_version(void) { return PEL_SHIM_VERSION_STRING; }

int pel_shim_abi_version(void) { return PEL_SHIM_ABI_VERSION; }

// Takes an int, so a number that is no status may be passed. It gives an empty text and never
// NULL, so the result can be printed unchecked.
const char* pel_shim_status_name(int status) {
    switch (status) {
// The # turns the argument into text as it is spelled here, so the name returned is the header's
// own and not the number behind it.
#define PEL_SHIM_STATUS_NAME(name) \
    case name:                     \
        return #name;
        PEL_SHIM_STATUS_NAME(PEL_SHIM_OK)
        PEL_SHIM_STATUS_NAME(PEL_SHIM_REFUSED)
        PEL_SHIM_STATUS_NAME(PEL_SHIM_INVALID_ARGUMENT)
        PEL_SHIM_STATUS_NAME(PEL_SHIM_NO_IMAGE)
        PEL_SHIM_STATUS_NAME(PEL_SHIM_NOT_LINKABLE)
        PEL_SHIM_STATUS_NAME(PEL_SHIM_WRITE_FAILED)
        PEL_SHIM_STATUS_NAME(PEL_SHIM_NOT_LINKED)
        PEL_SHIM_STATUS_NAME(PEL_SHIM_OUT_OF_MEMORY)
        PEL_SHIM_STATUS_NAME(PEL_SHIM_INTERNAL_ERROR)
#undef PEL_SHIM_STATUS_NAME
    }
    return "";
}

// For what owned_text made: messages and encoded bytes. It has to be called in place of the
// caller's own free, because on Windows a program and a DLL may use different C runtimes with
// separate heaps. NULL is allowed and does nothing.
void pel_shim_free(void* memory) { std::free(memory); }

pel_shim_status pel_shim_encode(const pel_shim_metadata* metadata, unsigned char** bytes,
                                size_t* bytes_size, char** message) {
    return guarded(message, [&] {
        // Both are needed because the bytes are binary and may hold zeros, so the size cannot be
        // found from the closing NUL. They are cleared next, so a refusal leaves NULL and 0
        // behind.
        require(bytes != nullptr && bytes_size != nullptr, "where the bytes go");
        *bytes = nullptr;
        *bytes_size = 0;
        std::string encoded, why;
        // Two kinds of failure meet here. spec_of throws PEL_SHIM_INVALID_ARGUMENT itself for a
        // malformed argument, while metadata the engine will not write gives false and becomes
        // PEL_SHIM_REFUSED.
        if (!writable_bin_metadata(spec_of(metadata), &encoded, &why)) {
            refuse(PEL_SHIM_REFUSED, why);
        }
        // A file is never empty, so the copy's NUL is never the whole of it.
        *bytes = reinterpret_cast<unsigned char*>(owned_text(encoded));
        *bytes_size = encoded.size();
        return PEL_SHIM_OK;
    });
}

const char* pel_shim_failure_kind_name(int kind) {
    // Valid kinds run from 0 to one below the count, and every other number gives an empty text.
    return kind >= 0 && kind < failure_code_count ? kind_names[kind] : "";
}

const char* pel_shim_operation_name(int operation) {
    // The upper bound is inclusive, as LAUNCH_CHILD is the last operation and not a count.
    return operation >= 0 && operation <= PEL_SHIM_OPERATION_LAUNCH_CHILD
               ? operation_names[operation]
               : "";
}

pel_shim_status pel_shim_decode(const unsigned char* bytes, size_t bytes_size,
                                pel_shim_result* result, char** message) {
    return guarded(message, [&] {
        // NULL is accepted for a size of 0, so an empty file can be decoded too.
        require(bytes != nullptr || bytes_size == 0, "the bytes");
        require_size(result, "the result");
        // The argument is evaluated first, so bytes refused or a throw while decoding leave the
        // caller's result untouched.
        fill_result(decode_as_shim(shim_read_of(bytes, bytes_size)), result);
        return PEL_SHIM_OK;
    });
}

pel_shim_status pel_shim_explain(const unsigned char* bytes, size_t bytes_size,
                                 const char* image_path, const char* command_line,
                                 pel_shim_result* result, char** message) {
    return guarded(message, [&] {
        require(bytes != nullptr || bytes_size == 0, "the bytes");
        require(image_path != nullptr && *image_path != '\0', "the image path");
        require_size(result, "the result");
        std::string file = shim_read_of(bytes, bytes_size);
        std::u16string path = utf16_text(image_path, "the image path");
        // A NULL command line counts as an empty one.
        std::u16string line =
            command_line == nullptr ? u"" : utf16_text(command_line, "the command line");
        // Counted after the conversion, because the limit is in UTF-16 units: the euro sign is 3
        // bytes in UTF-8 but 1 unit here. A length of exactly the limit passes.
        if (path.size() > unicode_string_units || line.size() > unicode_string_units) {
            refuse(PEL_SHIM_INVALID_ARGUMENT, "a path or command line of Windows holds at most " +
                                                  std::to_string(unicode_string_units) +
                                                  " UTF-16 units");
        }
        fill_result(explain_as_shim(file, path, line), result);
        return PEL_SHIM_OK;
    });
}

void pel_shim_result_free(pel_shim_result* result) {
    // The size has to cover ABI 1, since all eight pointers freed below lie within it. A zeroed
    // struct has size 0 and is left alone.
    if (result == nullptr || result->size < first_size<pel_shim_result>) return;
    // A text field added to the result has to be added here as well, or it leaks. One that comes
    // after ABI 1 also needs a test that the caller's size holds it. Only the pointers are reset;
    // the numbers of the result stay.
    for (char** text : {&result->report, &result->target, &result->interpreter, &result->nt_path,
                        &result->argument_tail, &result->node_modules_dir, &result->command_line,
                        &result->pel_retry}) {
        std::free(*text);
        *text = nullptr;
    }
}

pel_shim_status pel_shim_image(int machine, const unsigned char** bytes, size_t* bytes_size) {
    // There is no message argument, so the status is all a caller learns.
    return guarded(nullptr, [&] {
        require(bytes != nullptr && bytes_size != nullptr, "where the image goes");
        *bytes = nullptr;
        *bytes_size = 0;
        const char* architecture = architecture_of(machine);
        require(architecture != nullptr, "a known machine");
        const ShimImage* carried = carried_shim_image(architecture);
        // Carrying no image is an ordinary answer, so it is returned and not thrown, with NULL and
        // 0 already in place.
        if (carried == nullptr) return PEL_SHIM_NO_IMAGE;
        *bytes = reinterpret_cast<const unsigned char*>(carried->bytes.data());
        *bytes_size = carried->bytes.size();
        // The caller now holds a pointer to the library's own image, not a copy, and must not pass
        // it to pel_shim_free.
        return PEL_SHIM_OK;
    });
}

pel_shim_status pel_shim_place(const char* bin, const char* name, const pel_shim_metadata* metadata,
                               const pel_shim_link_options* options,
                               pel_shim_record_callback callback, void* context, char** message) {
    return guarded(message, [&] {
        std::filesystem::path directory = directory_of_one_command(bin, name);
        MetadataSpec spec = spec_of(metadata);
        pel_shim_link_options taken_options = options_of(options);
        require_one_directory(taken_options, "placed in");
        // The directory of shims itself goes in as the request's node_modules, as this call works
        // on that one directory.
        LinkRequest request = request_of(taken_options, directory);
        // One command is all a placement knows: a prune would take every
        // other command of `bin` as given by no package.
        request.prune = false;
        // A list of one, so that report_records serves this call as it does the others. It has to
        // read the plan after write_bin has had it.
        std::vector<BinPlan> plans{plan_one_command(directory, name, spec)};
        write_bin(request, plans.front());
        return report_records(plans, taken_options, callback, context);
    });
}

pel_shim_status pel_shim_remove(const char* bin, const char* name,
                                const pel_shim_link_options* options,
                                pel_shim_record_callback callback, void* context, char** message) {
    return guarded(message, [&] {
        std::filesystem::path directory = directory_of_one_command(bin, name);
        pel_shim_link_options taken_options = options_of(options);
        require_one_directory(taken_options, "removed from");
        // The false lets a command be removed even where the library carries no image for the
        // machine. An image that is given is still checked.
        LinkRequest request = request_of(taken_options, directory, false);
        std::vector<BinPlan> plans{remove_command(request, directory, name)};
        return report_records(plans, taken_options, callback, context);
    });
}

pel_shim_status pel_shim_link_packages(const char* node_modules,
                                       const pel_shim_package* const* packages,
                                       size_t package_count, const pel_shim_link_options* options,
                                       pel_shim_record_callback callback, void* context,
                                       char** message) {
    return guarded(message, [&] {
        require(node_modules != nullptr && *node_modules != '\0', "the node_modules directory");
        require(packages != nullptr || package_count == 0, "the packages");
        pel_shim_link_options taken_options = options_of(options);
        // Only recursion is refused here; a global prefix is allowed, unlike in a placement or a
        // removal.
        if (taken_options.flags & PEL_SHIM_LINK_RECURSIVE) {
            refuse(PEL_SHIM_INVALID_ARGUMENT,
                   "the packages given are those of one node_modules: no recursion");
        }
        std::vector<GivenPackage> given(package_count);
        for (size_t at = 0; at < package_count; ++at) {
            // `packages` is an array of pointers because each struct has the size its caller was
            // built with, and the library could not step over them in one block. A NULL among them
            // is refused by require_size.
            const pel_shim_package taken_package =
                taken(packages[at], default_package, "a package");
            const pel_shim_package* package = &taken_package;
            require(package->name != nullptr, "a package's name");
            require(package->bins != nullptr || package->bin_count == 0, "a package's bins");
            given[at].name = utf8_text(package->name, "a package's name");
            for (size_t bin = 0; bin < package->bin_count; ++bin) {
                // The bins lie side by side and are stepped by this library's size of
                // pel_shim_bin. That struct has no size check here, so a field added to it would
                // misread the arrays of callers already built.
                const pel_shim_bin& entry = package->bins[bin];
                require(entry.name != nullptr && entry.path != nullptr, "a bin's name and path");
                given[at].bins.entries.push_back(BinEntry{utf8_text(entry.name, "a bin's name"),
                                                          utf8_text(entry.path, "a bin's path"),
                                                          true,
                                                          {}});
            }
            // NULL leaves the package's bin_directory as GivenPackage starts it.
            if (package->bin_directory != nullptr) {
                given[at].bins.bin_directory =
                    utf8_text(package->bin_directory, "a package's bin directory");
            }
        }
        LinkRequest request = request_of(
            taken_options, path_of_utf8(utf8_text(node_modules, "the node_modules directory")));
        std::vector<BinPlan> plans;
        std::string why;
        // A false ends the call without handing over a single record, whatever `plans` holds by
        // then.
        if (!link_given_packages(request, given, &plans, &why)) refuse(PEL_SHIM_NOT_LINKABLE, why);
        return report_records(plans, taken_options, callback, context);
    });
}

pel_shim_status pel_shim_link_tree(const char* node_modules, const pel_shim_link_options* options,
                                   pel_shim_record_callback callback, void* context,
                                   char** message) {
    return guarded(message, [&] {
        require(node_modules != nullptr && *node_modules != '\0', "the node_modules directory");
        // Passed on with no check of recursion or global prefix: of the four calls that take
        // options, this is the one that allows both.
        pel_shim_link_options taken_options = options_of(options);
        LinkRequest request = request_of(
            taken_options, path_of_utf8(utf8_text(node_modules, "the node_modules directory")));
        std::vector<BinPlan> plans;
        std::string why;
        // As with given packages, a false here is about the run as a whole. Trouble with single
        // commands reaches the caller through the records and the verdict.
        if (!link_tree(request, &plans, &why)) refuse(PEL_SHIM_NOT_LINKABLE, why);
        return report_records(plans, taken_options, callback, context);
    });
}

}  // extern "C"
