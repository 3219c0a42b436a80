#include "src/launch/bin_metadata.h"

#include "src/report/error_output.h"

namespace {

// The image path ends in the image's extension, which the metadata's replaces.
constexpr size_t replaced_units = image_extension_units;

// Both prefixes and the extension in one text: the NT prefix "\??\" is its
// first four units, the prefix "\??\UNC\" of a shim on a network share the
// first eight, and the extension the last four.
constexpr char16_t path_texts[] = u"\\??\\UNC\\" PEL_METADATA_EXTENSION;
constexpr size_t nt_prefix_units = 4;
constexpr size_t unc_prefix_units = 8;
// The "\??\", "\\?\" or "\\.\" an image path in NT or device form begins with.
constexpr size_t device_prefix_units = 4;
// The "\\" that begins a UNC image path ("\\server\share\...").
constexpr size_t unc_lead_units = 2;

}  // namespace

WideSlice metadata_path_for(WideSlice image_path, char16_t* metadata_buffer) {
    if (image_path.count < replaced_units) fail_with(FailureCode::metadata_open_failed);

    const char16_t* image = image_path.units;
    WideSlice lead{path_texts, nt_prefix_units};
    WideSlice kept{image, image_path.count - replaced_units};
    // An image path already in NT or device form (\??\, \\?\, \\.\) keeps
    // what follows that prefix; a UNC path (\\server\share\...) is named
    // through \??\UNC\. Either needs a unit besides its prefix and the three
    // replaced units.
    if (image_path.count > device_prefix_units + replaced_units && image[0] == u'\\' &&
        image[3] == u'\\' &&
        ((image[1] == u'?' && image[2] == u'?') ||
         (image[1] == u'\\' && (image[2] == u'?' || image[2] == u'.')))) {
        kept.units += device_prefix_units;
        kept.count -= device_prefix_units;
    } else if (image_path.count > unc_lead_units + replaced_units && image[0] == u'\\' &&
               image[1] == u'\\') {
        lead.count = unc_prefix_units;
        kept.units += unc_lead_units;
        kept.count -= unc_lead_units;
    }

    WideSlice parts[] = {lead, kept,
                         WideSlice{path_texts + unc_prefix_units, metadata_extension_units}};
    WideSlice path;  // its count is set by concat_wide
    path.units = metadata_buffer;
    if (!concat_wide(parts, 3, metadata_buffer, metadata_buffer_units, &path.count) ||
        path.count >= nt_path_limit_units) {
        fail_with(FailureCode::metadata_open_failed);
    }
    return path;
}

HANDLE open_bin_metadata(WideSlice image_path, char16_t* metadata_buffer) {
    WideSlice path = metadata_path_for(image_path, metadata_buffer);
    UNICODE_STRING name;
    name.Length = static_cast<USHORT>(path.count * 2);
    name.MaximumLength = name.Length;
    name.Buffer = metadata_buffer;  // where the path was built
    OBJECT_ATTRIBUTES attributes = {sizeof(OBJECT_ATTRIBUTES), nullptr, &name, 0, nullptr, nullptr};
    IO_STATUS_BLOCK io_status = {};
    HANDLE file = nullptr;
    NTSTATUS status =
        NtCreateFile(&file, FILE_GENERIC_READ, &attributes, &io_status, nullptr,
                     FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     FILE_OPEN, FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) fail_with(FailureCode::metadata_not_found);
    if (status != STATUS_SUCCESS) fail_with(FailureCode::metadata_open_failed);
    return file;
}

size_t read_bin_metadata(HANDLE file, char16_t* metadata_buffer) {
    IO_STATUS_BLOCK io_status = {};
    NTSTATUS status = NtReadFile(file, nullptr, nullptr, nullptr, &io_status, metadata_buffer,
                                 metadata_read_limit_bytes, nullptr, nullptr);
    size_t unit_count = 0;
    if (status == STATUS_SUCCESS) {
        // An odd byte count cannot be UTF-16: treat it as nothing read.
        if (io_status.Information % 2 == 0) unit_count = io_status.Information / 2;
    } else if (status != STATUS_END_OF_FILE) {
        // The process ends here with the handle open; the system releases it.
        fail_with(FailureCode::metadata_read_failed);
    }
    NtClose(file);
    return unit_count;
}

BinMetadata decode_bin_metadata(char16_t* metadata_buffer, size_t unit_count) {
    if (unit_count == 0) fail_with(FailureCode::metadata_invalid);
    BinFlags flags = metadata_buffer[unit_count - 1];
    if ((flags & flags_magic_mask) != flags_magic) fail_with(FailureCode::metadata_invalid);

    BinMetadata metadata;
    metadata.flags = flags;
    if (!(flags & has_interpreter)) {
        // A file of the flags alone has no separator.
        if (unit_count == flags_units) fail_with(FailureCode::metadata_out_of_bounds);
        // The unit before the flags is the separator.
        metadata.target = WideSlice{metadata_buffer, unit_count - separator_units - flags_units};
        metadata.interpreter = WideSlice{metadata_buffer, 0};
        return metadata;
    }

    if (unit_count < trailer_units) fail_with(FailureCode::metadata_out_of_bounds);
    size_t trailer_start = unit_count - trailer_units;
    uint32_t target_byte_length = trailer_length_at(&metadata_buffer[trailer_start]);
    size_t interpreter_start = interpreter_start_of(target_byte_length);
    if (interpreter_start > trailer_start) fail_with(FailureCode::metadata_out_of_bounds);
    size_t interpreter_units = trailer_start - interpreter_start;
    if (interpreter_units == 0) fail_with(FailureCode::metadata_out_of_bounds);
    if (target_byte_length % unit_bytes != 0) fail_with(FailureCode::metadata_out_of_bounds);
    uint32_t interpreter_byte_length =
        trailer_length_at(&metadata_buffer[trailer_start + length_units]);
    if (interpreter_byte_length != unit_bytes * interpreter_units)
        fail_with(FailureCode::metadata_out_of_bounds);

    // The target text keeps its quote; the separator is left out.
    metadata.target = WideSlice{metadata_buffer, interpreter_start - separator_units};
    metadata.interpreter = WideSlice{metadata_buffer + interpreter_start, interpreter_units};
    return metadata;
}
