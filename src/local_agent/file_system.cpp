#include "local_agent/file_system.h"

// What both platforms share; open, read and close are in the platform files.

namespace local_agent::file_system {

InputFile::~InputFile() {
    close();
}

InputFile::InputFile(InputFile&& other) noexcept : handle_(other.handle_), size_(other.size_) {
    other.handle_ = -1;
}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = other.handle_;
        size_ = other.size_;
        other.handle_ = -1;
    }
    return *this;
}

std::intptr_t InputFile::release() {
    const std::intptr_t handle = handle_;
    handle_ = -1;
    return handle;
}

}  // namespace local_agent::file_system
