#pragma once

// Helpers of the Windows-only tests: UTF-8/UTF-16 and the helper program that
// plays "another process" (windows_helper_main.cpp), built next to the tests.

#include <windows.h>

#include <string>

namespace test_support {

inline std::wstring widen(const std::string& utf8) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

inline std::string narrow(const std::wstring& w) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// The helper's full path in UTF-8: beside the running test program.
inline std::string helper_program() {
    wchar_t self[MAX_PATH * 4];
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
    std::wstring path(self, n);
    path.resize(path.find_last_of(L"\\/") + 1);
    return narrow(path + L"windows_helper.exe");
}

// True when the process has ended within the wait (or is already gone).
inline bool process_ends(DWORD pid, DWORD wait_ms) {
    const HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (h == nullptr) return true;
    const bool ended = WaitForSingleObject(h, wait_ms) == WAIT_OBJECT_0;
    CloseHandle(h);
    return ended;
}

}  // namespace test_support
