// The ARM64 stack probe, called as the compiler calls it, under ARM64 Wine:
// it returns with every register but X16 and X17 as it was, X15 and SP
// included (stack_probe.exe tells which changed).

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "wine_session.h"

namespace {

TEST(StackProbe, KeepsEveryRegisterButX16AndX17) {
    wine::ProcessResult result = wine::run_windows_program(PEL_STACK_PROBE_IMAGE, {}, {});
    EXPECT_EQ(result.standard_output, "stack probe: every register kept\n");
    EXPECT_EQ(result.standard_error, "");
    EXPECT_TRUE(WIFEXITED(result.wait_status) && WEXITSTATUS(result.wait_status) == 0)
        << "wait status " << result.wait_status;
}

}  // namespace
