// decode_bin_metadata over any bytes a bin metadata file can hold: the input
// is the file's content, up to the metadata_read_limit_bytes the shim reads. The units sit
// in a heap block of exactly the size read, so a look at any unit beyond them
// is a heap overflow for AddressSanitizer. The rule that pelx names for a
// refused file must be behind the very failure the decoder gives.

#include <cstring>
#include <memory>

#include "lib/format/metadata_rules.h"
#include "lib/scripted/scripted_process.h"
#include "reference.h"
#include "src/launch/bin_metadata.h"

namespace {

constexpr uint32_t decoded_exit = 0x600D;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > metadata_read_limit_bytes) return -1;  // the shim never reads more
    size_t count = size / 2;
    std::unique_ptr<char16_t[]> units(new char16_t[count]);
    std::memcpy(units.get(), data, count * 2);
    std::unique_ptr<char16_t[]> before(new char16_t[count]);
    std::memcpy(before.get(), units.get(), count * 2);

    BinMetadata decoded{};
    ProcessScript scenario;
    ScriptedRun run = run_scripted_process(scenario, [&] {
        decoded = decode_bin_metadata(units.get(), count);
        RtlExitUserProcess(decoded_exit);
    });

    reference::Decoded expected = reference::decode(units.get(), count);
    FUZZ_REQUIRE(std::memcmp(units.get(), before.get(), count * 2) == 0);  // only read
    std::optional<BrokenRule> broken =
        broken_rule(std::string(reinterpret_cast<const char*>(data), count * 2), false);

    if (!expected.accepted) {
        FUZZ_REQUIRE(run.exit_code == 255);
        FUZZ_REQUIRE(run.std_error_bytes == reference::report(expected.failure, u""));
        FUZZ_REQUIRE(broken && broken->failure == expected.failure);
        return 0;
    }
    // Past the decoder, only the closing quote that the command line's
    // assembly tests can be missing.
    bool quote_missing =
        (decoded.flags & has_interpreter) && decoded.target.units[decoded.target.count - 1] != u'"';
    FUZZ_REQUIRE(broken.has_value() == quote_missing);
    FUZZ_REQUIRE(!broken || broken->failure == FailureCode::metadata_invalid);
    FUZZ_REQUIRE(run.exit_code == decoded_exit);
    FUZZ_REQUIRE(run.std_error_bytes.empty());

    // Both texts lie inside the units read, before the trailer.
    const char16_t* begin = units.get();
    const char16_t* end = begin + count;
    FUZZ_REQUIRE(decoded.target.units == begin);
    FUZZ_REQUIRE(decoded.target.count <= count - 2);
    FUZZ_REQUIRE(decoded.interpreter.units >= begin && decoded.interpreter.units <= end);
    FUZZ_REQUIRE(decoded.interpreter.count <= static_cast<size_t>(end - decoded.interpreter.units));
    FUZZ_REQUIRE(decoded.flags == units[count - 1]);
    FUZZ_REQUIRE((decoded.flags & flags_magic_mask) == flags_magic);

    FUZZ_REQUIRE(decoded.target.count == expected.target_units);
    if (!(decoded.flags & has_interpreter)) {
        FUZZ_REQUIRE(decoded.interpreter.count == 0);
        return 0;
    }
    // With an interpreter the file is target path, closing quote, separator,
    // interpreter text, the two lengths and the flags, each where its length
    // field says.
    FUZZ_REQUIRE(decoded.interpreter.units == begin + expected.interpreter_start);
    FUZZ_REQUIRE(decoded.interpreter.count == expected.interpreter_units);
    FUZZ_REQUIRE(decoded.interpreter.count >= 1);
    FUZZ_REQUIRE(decoded.interpreter.units == decoded.target.units + decoded.target.count + 1);
    FUZZ_REQUIRE(decoded.interpreter.units + decoded.interpreter.count + 5 == end);
    return 0;
}
