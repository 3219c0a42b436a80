// A stand-in for rename(2), loaded into pelx with LD_PRELOAD by one test and
// built for the tests alone: it tells on standard error that pelx has got to
// the rename of its temporary file, then waits for a signal, so that the test
// can end pelx between the temporary file and the rename.

#include <unistd.h>

extern "C" int rename(const char*, const char*) {
    static const char reached[] = "rename reached\n";
    if (write(STDERR_FILENO, reached, sizeof reached - 1) < 0) _exit(125);
    for (;;) pause();
}
