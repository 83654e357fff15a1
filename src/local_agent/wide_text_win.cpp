/*
 * Converts between UTF-8 and UTF-16 and shapes paths for the Windows wide calls. Both directions
 * ask the system for the needed length first and then fill a string of that size; a failed
 * conversion gives an empty string. wide_path builds on wide and adds the extended prefix.
 */
#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>

#include "local_agent/wide_text.h"

namespace local_agent::wide_text {

std::wstring wide(std::string_view utf8) {
    // The system call rejects a length of zero, so empty text is answered here.
    if (utf8.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(std::max(n, 0)), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string narrow(const wchar_t* text, std::size_t size) {
    if (size == 0) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(size), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(std::max(n, 0)), '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(size), out.data(), n, nullptr, nullptr);
    return out;
}

std::string narrow(const std::wstring& text) {
    return narrow(text.data(), text.size());
}

std::wstring wide_path(std::string_view utf8) {
    std::wstring w = wide(utf8);
    std::replace(w.begin(), w.end(), L'/', L'\\');
    const bool drive = w.size() >= 3 && w[1] == L':' && w[2] == L'\\' &&
                       ((w[0] >= L'A' && w[0] <= L'Z') || (w[0] >= L'a' && w[0] <= L'z'));
    if (drive) return L"\\\\?\\" + w;
    const bool network = w.size() > 2 && w[0] == L'\\' && w[1] == L'\\' && w[2] != L'?' && w[2] != L'.';
    if (network) return L"\\\\?\\UNC\\" + w.substr(2);
    return w;
}

}  // namespace local_agent::wide_text
