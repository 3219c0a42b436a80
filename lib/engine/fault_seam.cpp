// The fault seam of the test builds (fault_seam.h), for both file layers.

#include "lib/engine/fault_seam.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

namespace {

constexpr char variable[] = "PEL_FAULT_SEAM";

// The call the environment picks; at 0: none.
struct Fault {
    bool ends = false;  // the process, rather than the call failing
    uint64_t at = 0;
    uint32_t error = 0;
};

// "fail:K:ERROR" or "end:K"; anything else picks no call.
Fault fault_of_environment() {
    Fault fault;
    const char* text = std::getenv(variable);
    if (text == nullptr) return fault;
    unsigned long long at = 0;
    unsigned long error = 0;
    if (std::sscanf(text, "fail:%llu:%lu", &at, &error) == 2 && error != 0) {
        fault.at = at;
        fault.error = static_cast<uint32_t>(error);
    } else if (std::sscanf(text, "end:%llu", &at) == 1) {
        fault.at = at;
        fault.ends = true;
    }
    return fault;
}

std::atomic<uint64_t> calls{0};

uint32_t fault_at_call(const char* call, const std::string& name) {
    static const Fault fault = fault_of_environment();
    if (fault.at == 0 || ++calls != fault.at) return 0;
    std::string said = std::string(variable) + ": call " + std::to_string(fault.at) + ", " + call +
                       " " + name + ", " +
                       (fault.ends ? std::string("ends the process")
                                   : "fails with error " + std::to_string(fault.error)) +
                       "\n";
    std::fwrite(said.data(), 1, said.size(), stderr);
    std::fflush(stderr);
    if (!fault.ends) return fault.error;
#ifdef _WIN32
    TerminateProcess(GetCurrentProcess(), 137);
#else
    kill(getpid(), SIGKILL);
#endif
    std::_Exit(137);
}

}  // namespace

uint32_t fault_at(const char* call, const char* name) { return fault_at_call(call, name); }

uint32_t fault_at(const char* call, const wchar_t* name) {
    // The name as the message shows it: its ASCII, every other unit as '?'.
    std::string narrow;
    for (const wchar_t* unit = name; *unit != 0; ++unit) {
        narrow += *unit < 0x80 ? static_cast<char>(*unit) : '?';
    }
    return fault_at_call(call, narrow);
}
