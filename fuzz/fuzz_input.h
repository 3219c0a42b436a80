#pragma once

// How the fuzz targets read their input, and how the seed generator writes
// it. An input is a few fixed bytes followed by texts. A text is coded so
// that the units that matter to the shim (spaces, quotes, backslashes, ASCII)
// are one byte each, while any UTF-16 unit and very long runs stay reachable:
//
//   0x00-0xEF   the unit of that value
//   0xF0 lo hi  the unit hi:lo
//   0xF1 lo hi  the last unit of the text repeated hi:lo more times
//   0xF2-0xFE   the unit of that value
//   0xFF        the end of the text
//
// Input that runs out reads as zero bytes and ends the text.

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "src/format/metadata_layout.h"

// The bits of a form byte that are the bin metadata flags (build_command_line
// and shim_main's assembled content); the magic is added to them.
constexpr uint8_t form_flag_bits = static_cast<uint8_t>(~flags_magic_mask);

// The form bytes that begin shim_main's input, bit by bit, in the order they
// come (the layout is in shim_main_fuzzer.cpp).
namespace shim_main_form {

// Image form: an index into the fuzzer's image_prefixes; image and command-line
// forms: the block's string has an odd Length, a null Buffer.
constexpr uint8_t image_prefix_bits = 0x07;
constexpr uint8_t odd_length = 0x08;
constexpr uint8_t null_buffer = 0x10;

// File form: how the open ends (bits 0-1), how the read ends (bits 2-3), and
// whether the content is assembled from texts rather than taken whole.
enum Open : uint8_t { opens = 0, no_such_file = 1, open_status = 2 };
enum Read : uint8_t { reads_content = 0, end_of_file = 1, read_status = 2 };
constexpr uint8_t outcome_bits = 0x03;
constexpr int read_shift = 2;
constexpr uint8_t assembled_content = 0x10;
constexpr uint8_t file_form(Open open, Read read) {
    return static_cast<uint8_t>(open | read << read_shift);
}

// Assembled content: form_flag_bits, and the closing quote after the target.
constexpr uint8_t closing_quote = 0x10;

// Launch form: how each CreateProcessW attempt ends (two bits each), then the
// exit code and the standard handles.
enum Attempt : uint8_t { starts = 0, not_found = 1, elevation_required = 2, refused = 3 };
constexpr int attempt_shift = 2;
constexpr uint8_t launch_form(Attempt first, Attempt second = starts) {
    return static_cast<uint8_t>(first | second << attempt_shift);
}
constexpr uint8_t exit_code_unreadable = 0x10;
constexpr uint8_t std_error_is_console = 0x20;
constexpr uint8_t null_std_error = 0x40;
constexpr uint8_t null_std_input_and_output = 0x80;

}  // namespace shim_main_form

class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool exhausted() const { return position_ >= size_; }

    uint8_t byte() { return exhausted() ? 0 : data_[position_++]; }

    uint16_t u16() {
        uint16_t low = byte();
        return static_cast<uint16_t>(low | byte() << 8);
    }

    uint32_t u32() {
        uint32_t low = u16();
        return low | static_cast<uint32_t>(u16()) << 16;
    }

    // One text of at most `max_units` units; what a repeat would add beyond
    // that is dropped.
    std::u16string text(size_t max_units) {
        std::u16string out;
        while (!exhausted()) {
            uint8_t code = byte();
            if (code == 0xFF) break;
            if (code == 0xF0) {
                push(out, u16(), max_units);
            } else if (code == 0xF1) {
                size_t more = u16();
                char16_t last = out.empty() ? u'a' : out.back();
                out.append(more < max_units - out.size() ? more : max_units - out.size(), last);
            } else {
                push(out, code, max_units);
            }
        }
        return out;
    }

    // Everything that is left, as bytes.
    std::string rest() {
        std::string out(reinterpret_cast<const char*>(data_ + position_), size_ - position_);
        position_ = size_;
        return out;
    }

private:
    static void push(std::u16string& out, char16_t unit, size_t max_units) {
        if (out.size() < max_units) out.push_back(unit);
    }

    const uint8_t* data_;
    size_t size_;
    size_t position_ = 0;
};

// The writing side, for the seed generator.
class FuzzInputWriter {
public:
    FuzzInputWriter& byte(uint8_t value) {
        bytes_.push_back(static_cast<char>(value));
        return *this;
    }

    FuzzInputWriter& u16(uint16_t value) { return byte(value & 0xFF).byte(value >> 8); }

    FuzzInputWriter& u32(uint32_t value) {
        return u16(static_cast<uint16_t>(value & 0xFFFF)).u16(static_cast<uint16_t>(value >> 16));
    }

    // The units of `text`, then `repeats` more copies of its last unit, then
    // the end mark.
    FuzzInputWriter& text(const std::u16string& text, uint16_t repeats = 0) {
        for (char16_t unit : text) {
            if (unit == 0xF0 || unit == 0xF1 || unit >= 0xFF) {
                byte(0xF0).u16(unit);
            } else {
                byte(static_cast<uint8_t>(unit));
            }
        }
        if (repeats > 0) byte(0xF1).u16(repeats);
        return byte(0xFF);
    }

    FuzzInputWriter& raw(const std::string& bytes) {
        bytes_ += bytes;
        return *this;
    }

    const std::string& bytes() const { return bytes_; }

private:
    std::string bytes_;
};
