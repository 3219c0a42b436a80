#include "metadata_check.h"

CheckedMetadata checked_bin_metadata(const MetadataSpec& spec) {
    CheckedMetadata checked;
    if (!encode_bin_metadata(spec, &checked.bytes, &checked.refused)) return checked;
    checked.refused = unusable_by_a_launch(spec);
    if (!checked.refused.empty()) checked.bytes.clear();
    return checked;
}

std::optional<ShimFailure> refused_by_the_shim(const std::string& bytes) {
    // The writer keeps to the format; the shim also needs the child's command
    // line to fit, which a target near the size limit does not.
    return decode_as_shim(bytes).failure;
}
