#pragma once

// The writer's side of the bin metadata format: turns a target, an optional
// interpreter and the flags into the bytes of a file the shim accepts. pelx,
// the tests, the fuzzers and the benchmark write bin metadata through this.

#include <string>

struct MetadataSpec {
    std::u16string target;  // the target path, without its closing quote
    bool has_interpreter = false;
    std::u16string interpreter;  // without the trailing space, which the writer adds
    bool interpreter_is_node = false;
    bool interpreter_is_runtime = false;
    bool no_node_modules_prefix = false;
};

// The bin metadata of a script that node runs, retried with pel when no node
// is found: what pel writes for most commands.
MetadataSpec node_script_metadata(std::u16string target);

// Gives true and the file's bytes, or false and why the file would not be
// accepted.
bool encode_bin_metadata(const MetadataSpec& spec, std::string* bytes, std::string* why);

// Whether a launch could use the file that `spec` describes, which the
// format allows; false, with why no launch could: the shim copies both texts
// unchanged onto the child's command line, the interpreter text first, then
// the target between double quotes that it adds itself. What pel and pelx
// write keeps to this as well as to encode_bin_metadata.
bool usable_by_a_launch(const MetadataSpec& spec, std::string* why);

// The file's bytes, for callers that write only files they know the shim
// accepts; throws std::invalid_argument with the reason otherwise.
std::string metadata_bytes(const MetadataSpec& spec);
