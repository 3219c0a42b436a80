// What pelx link makes of a stranger's package: the input is a package.json
// text, a NUL, and the first bytes of a target. Every command the rules
// accept must have a name that can be a file in .bin and a bin path that
// stays in the package; every interpreter text they give must be one the
// writer stores with a single trailing space and no control character. The
// properties are written out here again, apart from the rules' own code.

#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "lib/format/metadata_writer.h"
#include "lib/linking/link_rules.h"
#include "reference.h"

namespace {

bool is_control(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }

bool is_file_name_in_bin(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name) {
        if (std::strchr("/\\:*?\"<>|", c) != nullptr && c != '\0') return false;
        if (is_control(static_cast<unsigned char>(c))) return false;
    }
    if (name.back() == '.' || name.back() == ' ') return false;
    std::string base = name.substr(0, name.find('.'));
    for (char& c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const char* device : {"CON", "PRN", "AUX", "NUL"}) {
        if (base == device) return false;
    }
    if (base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) &&
        base[3] >= '1' && base[3] <= '9') {
        return false;
    }
    return true;
}

// The normalised path joined to a package directory stays below it, and is
// already in the form that the target is stored in.
void check_bin_path(const std::string& bin_path) {
    std::string relative, why;
    if (!normalised_bin_path(bin_path, &relative, &why)) {
        FUZZ_REQUIRE(!why.empty());
        return;
    }
    FUZZ_REQUIRE(!relative.empty());
    FUZZ_REQUIRE(relative.front() != '/' && relative.back() != '/');
    FUZZ_REQUIRE(relative.find('\\') == std::string::npos);
    FUZZ_REQUIRE(relative.find("//") == std::string::npos);
    for (char c : relative) {
        FUZZ_REQUIRE(!is_control(static_cast<unsigned char>(c)));
        FUZZ_REQUIRE(std::strchr(":*?\"<>|", c) == nullptr || c == '\0');
    }
    const std::filesystem::path package = "/p/node_modules/package";
    std::filesystem::path joined = (package / relative).lexically_normal();
    FUZZ_REQUIRE(joined.string().rfind(package.string() + "/", 0) == 0);
    FUZZ_REQUIRE(joined.lexically_relative(package).string() == relative);
}

void check_run_rule(const std::string& file_name, std::string_view head) {
    RunRule rule = run_rule_of(file_name, head);
    MetadataSpec& spec = rule.metadata;
    FUZZ_REQUIRE(spec.target.empty());  // the caller's to give
    if (!rule.known) {
        FUZZ_REQUIRE(!rule.why.empty());
        FUZZ_REQUIRE(!spec.has_interpreter);
        return;
    }
    if (!spec.has_interpreter) {
        FUZZ_REQUIRE(!spec.interpreter_is_node && !spec.interpreter_is_runtime);
        return;
    }
    const std::u16string& text = spec.interpreter;
    FUZZ_REQUIRE(!text.empty());
    FUZZ_REQUIRE(text.front() != u' ' && text.back() != u' ');
    for (char16_t c : text) FUZZ_REQUIRE(c > 0x7F || !is_control(static_cast<unsigned char>(c)));
    FUZZ_REQUIRE(!spec.interpreter_is_node || text.compare(0, 4, u"node") == 0);

    spec.target = u"p\\x";
    std::string bytes, why;
    if (!encode_bin_metadata(spec, &bytes, &why)) return;  // too long for the format
    // The stored text: after the target, its quote and the separator, up to
    // the two lengths and the flags; it ends in exactly one space.
    size_t start = 2 * (spec.target.size() + 2);
    size_t units = (bytes.size() - start - 10) / 2;
    FUZZ_REQUIRE(units == text.size() + 1);
    FUZZ_REQUIRE(bytes[start + 2 * units - 2] == ' ' && bytes[start + 2 * units - 1] == 0);
    FUZZ_REQUIRE(bytes[start + 2 * units - 4] != ' ' || bytes[start + 2 * units - 3] != 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    size_t split = input.find('\0');
    std::string_view json = input.substr(0, split);
    std::string_view head =
        split == std::string_view::npos ? std::string_view() : input.substr(split + 1);
    if (head.size() > first_line_limit) head = head.substr(0, first_line_limit);

    PackageBins bins;
    std::string why;
    if (!read_package_bins(json, &bins, &why)) {
        FUZZ_REQUIRE(!why.empty());
        return 0;
    }
    if (!bins.bin_directory.empty()) check_bin_path(bins.bin_directory);
    for (const BinEntry& entry : bins.entries) {
        if (!entry.linkable) {
            FUZZ_REQUIRE(!entry.why.empty());
            continue;
        }
        check_bin_path(entry.path);
        std::string name_why;
        if (usable_command_name(entry.name, &name_why)) {
            FUZZ_REQUIRE(is_file_name_in_bin(entry.name));
            FUZZ_REQUIRE(entry.name.size() <= 250);
        } else {
            FUZZ_REQUIRE(!name_why.empty());
            continue;
        }
        // The target's first bytes, under the name its bin path ends in.
        std::string_view path = entry.path;
        size_t last = path.find_last_of("/\\");
        check_run_rule(std::string(last == std::string_view::npos ? path : path.substr(last + 1)),
                       head);
    }
    // The first bytes alone, under each kind of name the rules tell apart.
    for (const char* name : {"tool", "tool.js", "tool.cmd", "tool.exe"}) check_run_rule(name, head);
    return 0;
}
