#include "local_agent/message_buffer.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace local_agent {

MessageBuffer::MessageBuffer(MessageBuffer&& other) noexcept
    : block_(std::exchange(other.block_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

MessageBuffer& MessageBuffer::operator=(MessageBuffer&& other) noexcept {
    if (this != &other) {
        std::free(block_);
        block_ = std::exchange(other.block_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

MessageBuffer::~MessageBuffer() {
    std::free(block_);
}

void MessageBuffer::reserve(std::size_t payload_capacity) {
    if (payload_capacity <= capacity_) return;
    void* moved = std::realloc(block_, HEADROOM + payload_capacity);
    if (moved == nullptr) throw std::bad_alloc();
    block_ = static_cast<char*>(moved);
    capacity_ = payload_capacity;
}

void MessageBuffer::grow(std::size_t at_least) {
    // Half again as much: realloc of a large block costs no copy, and a
    // smaller factor leaves less unused at the end.
    std::size_t wanted = capacity_ + capacity_ / 2;
    if (wanted < at_least) wanted = at_least;
    if (wanted < 256) wanted = 256;
    reserve(wanted);
}

void MessageBuffer::resize(std::size_t n) {
    if (n > capacity_) reserve(n);
    size_ = n;
}

char* MessageBuffer::extend(std::size_t n) {
    if (capacity_ - size_ < n) grow(size_ + n);
    char* at = data() + size_;
    size_ += n;
    return at;
}

void MessageBuffer::append(const char* bytes, std::size_t n) {
    if (n == 0) return;
    std::memcpy(extend(n), bytes, n);
}

void MessageBuffer::append(std::size_t n, char c) {
    if (n == 0) return;
    std::memset(extend(n), c, n);
}

}  // namespace local_agent
