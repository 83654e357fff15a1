// A small program the Windows tests start as "another process":
//   sleep SECONDS PIDFILE   writes its process id, then sleeps
//   daemon SECONDS PIDFILE  starts "sleep SECONDS PIDFILE" of its own and exits at
//                           once: a process whose parent is gone
//   upper                   copies standard input to output in upper case
//   flood BYTES             BYTES of 'a' to stdout and of 'b' to stderr, interleaved
//   codepage TEXT           TEXT in the console output code page (936 after chcp 936)
//   gbk TEXT                TEXT in code page 936
//   writer FILE GOFILE      writes "first\n" to FILE (no write sharing), waits for
//                           GOFILE, writes "second\n", exits
//   grow FILE PIDFILE       writes its process id, then appends "x\n" to FILE every
//                           100 ms until it is ended
//   detach MODE ARGS...     starts "MODE ARGS..." of its own as daemon does and
//                           exits at once
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void write_all(HANDLE h, const std::string& bytes) {
    DWORD done = 0;
    for (std::size_t at = 0; at < bytes.size(); at += done) {
        if (!WriteFile(h, bytes.data() + at, static_cast<DWORD>(bytes.size() - at), &done, nullptr)) std::exit(3);
    }
}

std::string encode(const wchar_t* text, UINT code_page) {
    const int n = WideCharToMultiByte(code_page, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 1), '\0');
    WideCharToMultiByte(code_page, 0, text, -1, out.data(), n, nullptr, nullptr);
    out.pop_back();
    return out;
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argc < 2) return 2;
    const std::wstring mode = argv[1];
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if ((mode == L"daemon" && argc == 4) || (mode == L"detach" && argc >= 3)) {
        // Inherits nothing, so it holds none of the command's pipes.
        wchar_t self[MAX_PATH * 4];
        const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
        std::wstring line = L"\"" + std::wstring(self, n) + L"\"";
        if (mode == L"daemon") {
            line += L" sleep " + std::wstring(argv[2]) + L" \"" + argv[3] + L"\"";
        } else {
            for (int i = 2; i < argc; ++i) line += L" \"" + std::wstring(argv[i]) + L"\"";
        }
        // Standard handles given as none: Wine hands a console child its
        // parent's otherwise, inherited or not.
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = INVALID_HANDLE_VALUE;
        startup.hStdOutput = INVALID_HANDLE_VALUE;
        startup.hStdError = INVALID_HANDLE_VALUE;
        PROCESS_INFORMATION info{};
        if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                            &info)) {
            return 5;
        }
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
        return 0;
    }
    if (mode == L"sleep" && argc == 4) {
        FILE* f = _wfopen(argv[3], L"w");
        if (f == nullptr) return 4;
        std::fprintf(f, "%lu\n", GetCurrentProcessId());
        std::fclose(f);
        Sleep(static_cast<DWORD>(_wtoi(argv[2])) * 1000);
        return 0;
    }
    if (mode == L"grow" && argc == 4) {
        FILE* f = _wfopen(argv[3], L"w");
        if (f == nullptr) return 4;
        std::fprintf(f, "%lu\n", GetCurrentProcessId());
        std::fclose(f);
        for (;;) {
            FILE* g = _wfopen(argv[2], L"a");
            if (g != nullptr) {
                std::fputs("x\n", g);
                std::fclose(g);
            }
            Sleep(100);
        }
    }
    if (mode == L"upper") {
        char buffer[4096];
        DWORD n = 0;
        while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &n, nullptr) && n > 0) {
            for (DWORD i = 0; i < n; ++i)
                buffer[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(buffer[i])));
            write_all(out, std::string(buffer, n));
        }
        return 0;
    }
    if (mode == L"flood" && argc == 3) {
        const long total = _wtol(argv[2]);
        const std::string a(65536, 'a'), b(65536, 'b');
        for (long done = 0; done < total; done += 65536) {
            const std::size_t n = static_cast<std::size_t>(std::min<long>(65536, total - done));
            write_all(out, a.substr(0, n));
            write_all(GetStdHandle(STD_ERROR_HANDLE), b.substr(0, n));
        }
        write_all(out, "END\n");
        write_all(GetStdHandle(STD_ERROR_HANDLE), "END\n");
        return 0;
    }
    if (mode == L"codepage" && argc == 3) {
        write_all(out, encode(argv[2], GetConsoleOutputCP()));
        return 0;
    }
    if (mode == L"gbk" && argc == 3) {
        write_all(out, encode(argv[2], 936));
        return 0;
    }
    if (mode == L"writer" && argc == 4) {
        const HANDLE f = CreateFileW(argv[2], GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
        if (f == INVALID_HANDLE_VALUE) return 5;
        write_all(f, "first\n");
        FlushFileBuffers(f);
        for (int i = 0; i < 3000 && GetFileAttributesW(argv[3]) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(10);
        write_all(f, "second\n");
        CloseHandle(f);
        return 0;
    }
    return 2;
}
