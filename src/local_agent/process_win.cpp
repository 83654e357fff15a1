#include "local_agent/process.h"

#include <windows.h>

#include <algorithm>
#include <vector>

#include "local_agent/wide_text.h"

namespace local_agent::process {
namespace {

using wide_text::narrow;
using wide_text::wide;

// The system's message in UTF-8; the narrow API would give the ANSI code page.
std::string error_text(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD n =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text = n > 0 ? std::wstring(buffer, n) : L"error " + std::to_wstring(code);
    if (buffer != nullptr) LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
    return narrow(text);
}

std::wstring environment(const wchar_t* name) {
    const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
    if (size == 0) return std::wstring();
    std::wstring value(size, L'\0');
    const DWORD n = GetEnvironmentVariableW(name, value.data(), size);
    value.resize(n < size ? n : 0);
    return value;
}

std::wstring interpreter() {
    std::wstring comspec = environment(L"ComSpec");
    if (!comspec.empty()) return comspec;
    return environment(L"SystemRoot") + L"\\System32\\cmd.exe";
}

class Handle {
public:
    Handle() = default;
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    HANDLE get() const { return h_; }
    HANDLE* out() { return &h_; }
    HANDLE release() {
        const HANDLE h = h_;
        h_ = nullptr;
        return h;
    }
    void reset(HANDLE h = nullptr) {
        if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
        h_ = h;
    }

private:
    HANDLE h_ = nullptr;
};

struct Reader {
    HANDLE pipe = nullptr;
    OutputTail* sink = nullptr;
};

DWORD WINAPI read_to_end(LPVOID param) {
    auto* reader = static_cast<Reader*>(param);
    std::vector<char> buffer(64 * 1024);
    DWORD n = 0;
    // Ends on a broken pipe (every writer closed) or a cancelled read; a
    // zero-byte read is an empty write, not the end.
    while (ReadFile(reader->pipe, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr)) {
        reader->sink->append(std::string_view(buffer.data(), n));
    }
    return 0;
}

// Ends reader threads that may still wait on a pipe held by some process
// outside the job: cancel their blocking reads until they return.
void stop_readers(HANDLE* threads, DWORD count) {
    while (WaitForMultipleObjects(count, threads, TRUE, 10) == WAIT_TIMEOUT) {
        for (DWORD i = 0; i < count; ++i) CancelSynchronousIo(threads[i]);
    }
}

// The command's job in a Cancellation while the job handle is open.
class Membership {
public:
    Membership(Cancellation* cancel, HANDLE job) : cancel_(job != nullptr ? cancel : nullptr), job_(job) {
        if (cancel_ != nullptr) cancel_->enter(reinterpret_cast<std::intptr_t>(job_));
    }
    ~Membership() {
        if (cancel_ != nullptr) cancel_->leave(reinterpret_cast<std::intptr_t>(job_));
    }
    Membership(const Membership&) = delete;
    Membership& operator=(const Membership&) = delete;

private:
    Cancellation* cancel_;
    HANDLE job_;
};

}  // namespace

namespace detail {

void kill_group(std::intptr_t group) {
    TerminateJobObject(reinterpret_cast<HANDLE>(group), 1);
}

void end_keeper(std::intptr_t keeper) {
    TerminateJobObject(reinterpret_cast<HANDLE>(keeper), 1);
    CloseHandle(reinterpret_cast<HANDLE>(keeper));
}

void release_keeper(std::intptr_t keeper) {
    // The job kills its processes when its last handle closes.
    CloseHandle(reinterpret_cast<HANDLE>(keeper));
}

bool keeper_done(std::intptr_t keeper) {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
    if (!QueryInformationJobObject(reinterpret_cast<HANDLE>(keeper), JobObjectBasicAccountingInformation, &accounting,
                                   sizeof accounting, nullptr)) {
        return false;
    }
    return accounting.ActiveProcesses == 0;
}

}  // namespace detail

ShellOutcome run_shell(const std::string& command, const std::string& working_dir,
                       std::optional<std::chrono::nanoseconds> limit, Cancellation* cancel) {
    ShellOutcome result;
    if (command.find('\0') != std::string::npos) {
        result.error = "the command contains a NUL character";
        return result;
    }

    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle out_read, out_write, err_read, err_write;
    if (!CreatePipe(out_read.out(), out_write.out(), &inheritable, 0) ||
        !CreatePipe(err_read.out(), err_write.out(), &inheritable, 0)) {
        result.error = "cannot create a pipe: " + error_text(GetLastError());
        return result;
    }
    SetHandleInformation(out_read.get(), HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_read.get(), HANDLE_FLAG_INHERIT, 0);

    // Only these handles reach the interpreter, even while another thread
    // starts a process with inheritance of its own.
    std::vector<HANDLE> handles = {out_write.get(), err_write.get()};
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD input_flags = 0;
    if (input != nullptr && input != INVALID_HANDLE_VALUE && GetHandleInformation(input, &input_flags) &&
        (input_flags & HANDLE_FLAG_INHERIT) != 0) {
        handles.push_back(input);
    } else {
        input = nullptr;  // a handle that is not inherited means nothing in the child
    }
    SIZE_T list_size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
    std::vector<char> list_buffer(list_size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_buffer.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &list_size)) {
        result.error = "cannot start the command interpreter: " + error_text(GetLastError());
        return result;
    }
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                   handles.size() * sizeof(HANDLE), nullptr, nullptr)) {
        result.error = "cannot start the command interpreter: " + error_text(GetLastError());
        DeleteProcThreadAttributeList(list);
        return result;
    }

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    startup.StartupInfo.wShowWindow = SW_HIDE;
    startup.StartupInfo.hStdInput = input;
    startup.StartupInfo.hStdOutput = out_write.get();
    startup.StartupInfo.hStdError = err_write.get();
    startup.lpAttributeList = list;

    const std::wstring program = interpreter();
    std::wstring command_line = program + L" /c \"" + wide(command) + L"\"";
    const std::wstring folder = wide(working_dir);
    PROCESS_INFORMATION info{};
    // The interpreter is named explicitly so that an unquoted path with spaces
    // is never searched piece by piece. Suspended until it is in the job.
    const BOOL started =
        CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                       CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT,
                       nullptr, folder.c_str(), &startup.StartupInfo, &info);
    const DWORD start_error = GetLastError();
    DeleteProcThreadAttributeList(list);
    if (!started) {
        const DWORD attributes = GetFileAttributesW(folder.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            result.error = "working folder unavailable: '" + working_dir + "': " + error_text(start_error);
        } else {
            result.error = "cannot start " + narrow(program) + ": " + error_text(start_error);
        }
        return result;
    }
    Handle process, thread;
    process.reset(info.hProcess);
    thread.reset(info.hThread);
    // A job lets a time-out end what the command started, not just cmd.exe.
    Handle job;
    job.reset(CreateJobObjectW(nullptr, nullptr));
    if (job.get() != nullptr && cancel != nullptr) {
        // The connection holds the job to its end, and the job ends what it
        // holds when the last handle closes (the agent gone included): what
        // the command left running in the background ends with the connection.
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }
    const bool in_job = job.get() != nullptr && AssignProcessToJobObject(job.get(), process.get());
    // However the call returns, the job goes to the connection (after the
    // membership below has left, before the handle would close).
    struct HandOver {
        Handle& job;
        Cancellation* cancel;
        ~HandOver() {
            if (cancel != nullptr && job.get() != nullptr)
                cancel->adopt(reinterpret_cast<std::intptr_t>(job.release()));
        }
    } hand_over{job, in_job ? cancel : nullptr};
    // Declared after the job, so it leaves before the handle closes. A process
    // outside any job has only itself to end.
    if (!in_job && cancel != nullptr && cancel->cancelled()) TerminateProcess(process.get(), 1);
    Membership membership(cancel, in_job ? job.get() : nullptr);
    ResumeThread(thread.get());
    const ULONGLONG start = GetTickCount64();
    out_write.reset();
    err_write.reset();

    Reader readers[2];
    readers[0].pipe = out_read.get();
    readers[0].sink = &result.out;
    readers[1].pipe = err_read.get();
    readers[1].sink = &result.err;
    Handle reader_threads[2];
    for (int i = 0; i < 2; ++i) {
        reader_threads[i].reset(CreateThread(nullptr, 0, read_to_end, &readers[i], 0, nullptr));
    }
    auto kill = [&] {
        if (in_job) TerminateJobObject(job.get(), 1);
        TerminateProcess(process.get(), 1);
    };
    if (reader_threads[0].get() == nullptr || reader_threads[1].get() == nullptr) {
        const DWORD e = GetLastError();
        kill();
        HANDLE running[2];
        DWORD count = 0;
        for (auto& t : reader_threads) {
            if (t.get() != nullptr) running[count++] = t.get();
        }
        if (count > 0) stop_readers(running, count);
        result.error = "cannot read the command's output: " + error_text(e);
        return result;
    }

    DWORD wait_ms = INFINITE;
    if (limit) {
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*limit).count();
        const auto spent = static_cast<long long>(GetTickCount64() - start);
        wait_ms = static_cast<DWORD>(std::clamp<long long>(ms - spent, 0, INFINITE - 1));
    }
    HANDLE waits[3] = {process.get(), reader_threads[0].get(), reader_threads[1].get()};
    const DWORD waited = WaitForMultipleObjects(3, waits, TRUE, wait_ms);
    // With all three awaited, any index in range means all are signalled.
    if (waited - WAIT_OBJECT_0 >= 3) {
        const DWORD e = GetLastError();
        kill();
        stop_readers(waits + 1, 2);
        if (waited == WAIT_TIMEOUT) {
            result.end = ShellOutcome::End::timed_out;
        } else {
            result.error = "cannot wait for the command: " + error_text(e);
        }
        return result;
    }

    DWORD code = 0;
    if (!GetExitCodeProcess(process.get(), &code)) {
        result.error = "cannot read the exit status: " + error_text(GetLastError());
        return result;
    }
    result.end = cancel != nullptr && cancel->cancelled() ? ShellOutcome::End::cancelled : ShellOutcome::End::exited;
    result.exit_code = static_cast<std::int64_t>(code);
    return result;
}

}  // namespace local_agent::process
