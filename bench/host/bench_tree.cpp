// bench_tree TREE SHIM PROBE EMPTY: lays out in the directory TREE what
// launch_bench.exe starts (its header lists the tree): the shim three times
// with its bin metadata, the probe as the target and under the interpreters'
// names, a small script for the real Node.js, the batch-file shims and the
// empty program.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "lib/format/metadata_writer.h"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void trouble(const std::string& what) {
    std::fprintf(stderr, "bench_tree: %s\n", what.c_str());
    std::exit(1);
}

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!file) trouble("cannot write " + path.string());
}

void copy_image(const fs::path& image, const fs::path& to) {
    std::error_code error;
    fs::copy_file(image, to, fs::copy_options::overwrite_existing, error);
    if (error) {
        trouble("cannot copy " + image.string() + " to " + to.string() + ": " + error.message());
    }
}

void write_metadata(const fs::path& path, const MetadataSpec& spec) {
    std::string bytes;
    std::string error;
    if (!encode_bin_metadata(spec, &bytes, &error)) trouble(path.string() + ": " + error);
    write_file(path, bytes);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) trouble("usage: bench_tree TREE SHIM PROBE EMPTY");
    const fs::path tree = argv[1];
    const fs::path shim = argv[2];
    const fs::path probe = argv[3];
    const fs::path empty = argv[4];

    const fs::path bin = tree / "node_modules" / ".bin";
    const fs::path package = tree / "node_modules" / "pkg";
    for (const fs::path& directory : {bin, package, tree / "node-bin", tree / "pel-bin"}) {
        fs::create_directories(directory);
    }

    copy_image(probe, package / "probe.exe");
    write_file(package / "cli.js", "");
    copy_image(probe, tree / "node-bin" / "node.exe");
    copy_image(probe, tree / "pel-bin" / "pel.exe");
    copy_image(empty, tree / "empty.exe");

    // The shim that starts the target itself.
    copy_image(shim, bin / "tool.exe");
    MetadataSpec direct;
    direct.target = u"pkg\\probe.exe";
    write_metadata(bin / "tool.pelx", direct);

    // The shim of a script that node runs, with the fallback to pel.
    copy_image(shim, bin / "tool-js.exe");
    MetadataSpec script = node_script_metadata(u"pkg\\cli.js");
    write_metadata(bin / "tool-js.pelx", script);

    // The conventional batch-file shim of the same target.
    write_file(bin / "tool.cmd", "@ECHO off\r\n\"%~dp0\\..\\pkg\\probe.exe\" %*\r\n");

    // A small package's command, for the real Node.js, and its batch-file shim.
    write_file(package / "hello.js",
               "process.stdout.write('hello ' + process.argv.slice(2).join(' ') + '\\n');\n");
    copy_image(shim, bin / "hello.exe");
    write_metadata(bin / "hello.pelx", node_script_metadata(u"pkg\\hello.js"));
    write_file(bin / "hello.cmd", "@ECHO off\r\nnode \"%~dp0\\..\\pkg\\hello.js\" %*\r\n");
    return 0;
}
