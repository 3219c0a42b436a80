#include "lib/engine/windows/wide_path.h"

#include <windows.h>

bool wide_of_utf8(const std::string& text, std::wstring* wide) {
    wide->clear();
    // MultiByteToWideChar fails on a length of zero, so empty text has to succeed here.
    if (text.empty()) return true;
    int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                    static_cast<int>(text.size()), nullptr, 0);
    if (units <= 0) return false;
    wide->resize(static_cast<size_t>(units));
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                        wide->data(), units);
    return true;
}

bool utf8_of_wide(const std::wstring& wide, std::string* text) {
    text->clear();
    if (wide.empty()) return true;
    // A lone surrogate, which a Windows file name may hold, gives 0 here because of
    // WC_ERR_INVALID_CHARS.
    int bytes = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(),
                                    static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return false;
    text->resize(static_cast<size_t>(bytes));
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), static_cast<int>(wide.size()),
                        text->data(), bytes, nullptr, nullptr);
    return true;
}

bool long_path_of(const std::string& path, std::wstring* long_path, std::string* why) {
    std::wstring wide;
    if (!wide_of_utf8(path, &wide)) {
        *why = "the path is not valid UTF-8";
        return false;
    }
    return long_path_of(wide, long_path, why);
}

bool long_path_of(const std::wstring& wide, std::wstring* long_path, std::string* why) {
    if (wide.rfind(L"\\\\?\\", 0) == 0 || wide.rfind(L"\\\\.\\", 0) == 0) {
        *long_path = wide;
        return true;
    }
    // GetFullPathNameW resolves "." and "..", turns "/" into "\" and joins a
    // relative path to the current directory, which \\?\ would not do.
    DWORD units = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    // This count includes the terminator, the second call's does not: C:\a gives 5, then 4, and
    // the resize drops the spare unit. A second result of 5 or more would mean the path no longer
    // fits.
    std::wstring full(units, L'\0');
    if (units == 0 ||
        (units = GetFullPathNameW(wide.c_str(), units, full.data(), nullptr)) >= full.size()) {
        *why = system_message(GetLastError());
        return false;
    }
    full.resize(units);
    // \\server\share\f becomes \\?\UNC\server\share\f, its two leading backslashes dropped.
    if (full.rfind(L"\\\\", 0) == 0) {
        *long_path = L"\\\\?\\UNC\\" + full.substr(2);
    } else {
        *long_path = L"\\\\?\\" + full;
    }
    return true;
}

std::string system_message(unsigned long error) {
    wchar_t* text = nullptr;
    DWORD units = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring message(text, units);
    LocalFree(text);
    // System messages usually end in a full stop and a line break, which would spoil a longer
    // sentence.
    while (!message.empty() &&
           (message.back() == L'\r' || message.back() == L'\n' || message.back() == L'.')) {
        message.pop_back();
    }
    std::string utf8;
    if (message.empty() || !utf8_of_wide(message, &utf8)) return "error " + std::to_string(error);
    return utf8;
}
