#pragma once

// UTF-8 and the UTF-16 of the Windows wide calls, in one place for every
// Windows file of the core (wide_text_win.cpp; Windows builds only).

#include <cstddef>
#include <string>
#include <string_view>

namespace local_agent::wide_text {

std::wstring wide(std::string_view utf8);
// Text that is not valid UTF-16 (a lone surrogate in a file name) comes out
// with U+FFFD.
std::string narrow(const wchar_t* text, std::size_t size);
std::string narrow(const std::wstring& text);
// A path for the wide calls: absolute drive and share paths take the extended
// form, which lifts the 260-character limit and is passed to the file system
// as it is (the sandbox hands over normalised paths, so nothing is left to
// resolve); slashes become backslashes.
std::wstring wide_path(std::string_view utf8);

}  // namespace local_agent::wide_text
