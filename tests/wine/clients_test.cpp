// The projects that each package manager installs on the host, in each of
// its layouts, with pelx link as their hook (tests/clients/client_projects.py),
// their commands run through the shims under Wine with the newest pinned
// Node.js that starts here, beside node started directly on each command's
// file with the same tail: the shim must give what node gives. pelx.exe,
// linking each tree again where its users do, must find every shim right.
//
// Wine shows a symbolic link to a directory as a plain directory, so node
// takes a package reached through one (node_modules/greet, a link into the
// store of an isolated tree) for a package of node_modules itself, and looks
// for its dependency words there, where only a hoisted tree has it: in an
// isolated tree greet fails under Wine, directly and through its shim alike.
// On Windows the client makes junctions, which node resolves to the store,
// where words lies beside greet; Wine cannot show that.

#include <sys/wait.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "e2e_fixture.h"
#include "node_lines.h"

namespace e2e {
namespace {

using wine::BatchRun;

struct InstalledLayout {
    std::string name;
    bool isolated;
};

std::u16string quoted(const fs::path& path) { return u"\"" + dos_path_of(path) + u"\""; }

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class ClientProjects : public WineTest {
protected:
    // Every layout's project, installed into scratch()/projects/LAYOUT.
    std::vector<InstalledLayout> install_every_layout() const {
        RunOptions options;
        wine::ProcessResult prepare = wine::run_program(
            {PEL_PYTHON, PEL_CLIENT_PROJECTS, "prepare", (scratch() / "projects").string(),
             "--pelx", PEL_PELX, "--work", PEL_CLIENTS_WORK},
            options);
        if (!WIFEXITED(prepare.wait_status) || WEXITSTATUS(prepare.wait_status) != 0) {
            throw std::runtime_error("client_projects.py prepare failed: " +
                                     prepare.standard_error);
        }
        std::vector<InstalledLayout> layouts;
        std::istringstream lines(prepare.standard_output);
        for (std::string name, layout; lines >> name >> layout;) {
            layouts.push_back({name, layout == "isolated"});
        }
        if (layouts.empty()) throw std::runtime_error("client_projects.py prepare named no layout");
        return layouts;
    }
};

TEST_F(ClientProjects, EachCommandRunsThroughItsShimAsNodeRunsItsFile) {
    const std::vector<InstalledLayout> layouts = install_every_layout();
    // What the project's install gives: each command, its file, and what it
    // prints for the tail below.
    struct Command {
        const char* name;
        const char* file;
        const char* output;
        bool needs_a_dependency;
    } commands[] = {
        {"greet", "greet/cli.js", "hello a b c\n", true},
        {"greet-old", "greet/old.js", "greet-old a b c\n", false},
        {"cow", "cow/cow.js", "moo a b c\n", false},
        {"cowthink", "cow/think.js", "hmm a b c\n", false},
    };
    const std::u16string tail = u" a \"b c\"";
    const NodeLine node = newest_line_that_starts();
    std::vector<std::u16string> lines;
    for (const InstalledLayout& layout : layouts) {
        fs::path node_modules = scratch() / "projects" / layout.name / "node_modules";
        lines.push_back(quoted(PEL_PELX_EXE) + u" link --prune --dry-run --json " +
                        quoted(node_modules));
        for (const Command& command : commands) {
            lines.push_back(quoted(node_modules / ".bin" / (std::string(command.name) + ".exe")) +
                            tail);
            lines.push_back(quoted(node.image) + u" " + quoted(node_modules / command.file) + tail);
        }
    }
    wine::BatchOptions batch;
    batch.run.environment["WINEPATH"] = narrow(dos_path_of(fs::path(node.image).parent_path()));
    batch.run.working_directory = scratch();
    batch.run.standard_input_file = "/dev/null";
    std::vector<BatchRun> runs =
        run_batch_again_where_wine_failed(lines, scratch(), "clients", batch);

    size_t next = 0;
    for (const InstalledLayout& layout : layouts) {
        {
            SCOPED_TRACE(layout.name + ": pelx.exe link --dry-run");
            const BatchRun& link = runs.at(next++);
            nlohmann::json document = nlohmann::json::parse(link.standard_output, nullptr, false);
            ASSERT_FALSE(document.is_discarded()) << link.standard_output << link.standard_error;
            // The command that is a Linux program is skipped, as on Linux.
            EXPECT_EQ(document["counts"],
                      nlohmann::json::parse(R"({"linked": 0, "changed": 0, "unchanged": 4,
                "refused": 0, "skipped": 1, "conflict": 0, "pruned": 0, "failed": 0,
                "absent": 0})"));
            EXPECT_EQ(link.exit_code, 0u);
        }
        for (const Command& command : commands) {
            SCOPED_TRACE(layout.name + " " + command.name);
            const BatchRun& shim = runs.at(next++);
            const BatchRun& direct = runs.at(next++);
            EXPECT_EQ(shim.standard_output, direct.standard_output);
            EXPECT_EQ(shim.exit_code, direct.exit_code);
            if (layout.isolated && command.needs_a_dependency) {
                EXPECT_EQ(shim.exit_code, 1u);
                EXPECT_TRUE(contains(shim.standard_error, "Cannot find module 'words'"))
                    << shim.standard_error;
                EXPECT_TRUE(contains(direct.standard_error, "Cannot find module 'words'"))
                    << direct.standard_error;
                continue;
            }
            EXPECT_EQ(shim.standard_output, command.output);
            EXPECT_EQ(shim.standard_error, "");
            EXPECT_EQ(shim.exit_code, 0u);
        }
    }
}

}  // namespace
}  // namespace e2e
