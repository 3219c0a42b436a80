#pragma once

// The conformance vectors of the bin metadata format: for each case a file's
// bytes (and, where the project's writer made them, what it made them from),
// an image path and a command line, and what the shim's own shim_main does
// with them in the scripted process: the child's command line, or its
// failure report. docs/bin-metadata.md describes the document and its
// fields; a writer or reader in another language checks itself against it.

#include <string>

// The whole document, as JSON text in ASCII, naming the pel-shim `version`
// that made it; its reports carry the build constants of this build.
std::string bin_metadata_vectors_json(const std::string& version);
