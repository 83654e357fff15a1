/*
 * Owns the one growing block behind a message: 14 spare bytes, then the payload. The block comes
 * from malloc or, on Linux from 1 MiB on, from a mapping of its own; mapped_ tells which, since
 * the two are resized and freed differently. Appends reach new room through extend and grow, while
 * reserve is where the block is allocated or moved, which makes earlier pointers into the payload
 * stale.
 */
#include "local_agent/message_buffer.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "local_agent/file_system.h"

#if defined(__linux__)
#include <sys/mman.h>
#define TARNWICK_REMAP_LARGE_BUFFERS 1
#endif

namespace local_agent {

namespace {

#ifdef TARNWICK_REMAP_LARGE_BUFFERS
// Large messages live in mappings of their own: growing one moves page tables
// instead of bytes (glibc's realloc copies blocks below its mapping threshold,
// which rises to 32 MiB), and large pages spare most page faults of the fill.
constexpr std::size_t MAPPED_FROM = std::size_t{1} << 20;
constexpr std::size_t LARGE_PAGE = std::size_t{2} << 20;
#endif

}  // namespace

MessageBuffer::MessageBuffer(MessageBuffer&& other) noexcept
    : block_(std::exchange(other.block_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

MessageBuffer& MessageBuffer::operator=(MessageBuffer&& other) noexcept {
    // Releasing first on a self-move would free the very block about to be taken over.
    if (this != &other) {
        release();
        block_ = std::exchange(other.block_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        mapped_ = std::exchange(other.mapped_, 0);
    }
    return *this;
}

MessageBuffer::~MessageBuffer() {
    release();
}

// Leaves size_ and capacity_ as they were: the move assignment overwrites both next, and the
// destructor needs neither.
void MessageBuffer::release() {
#ifdef TARNWICK_REMAP_LARGE_BUFFERS
    if (mapped_ != 0) {
        munmap(block_, mapped_);
        block_ = nullptr;
        mapped_ = 0;
        return;
    }
#endif
    std::free(block_);
    block_ = nullptr;
}

void MessageBuffer::reserve(std::size_t payload_capacity) {
    if (payload_capacity <= capacity_) return;
#ifdef TARNWICK_REMAP_LARGE_BUFFERS
    if (HEADROOM + payload_capacity >= MAPPED_FROM) {
        // Rounds up to whole 2 MiB pages. A payload of 1048576 needs 1048590 bytes, which becomes
        // 2097152, so capacity_ ends up as 2097138.
        const std::size_t bytes = (HEADROOM + payload_capacity + LARGE_PAGE - 1) & ~(LARGE_PAGE - 1);
        void* moved = nullptr;
        if (mapped_ != 0) {
            moved = mremap(block_, mapped_, bytes, MREMAP_MAYMOVE);
        } else {
            moved = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            // Crossing over from malloc: only the headroom and the size_ bytes in use are copied.
            if (moved != MAP_FAILED && block_ != nullptr) {
                std::memcpy(moved, block_, HEADROOM + size_);
                std::free(block_);
            }
        }
        // Thrown before any member changes, so the old block and its contents stay usable.
        if (moved == MAP_FAILED) throw std::bad_alloc();
        block_ = static_cast<char*>(moved);
        mapped_ = bytes;
        capacity_ = bytes - HEADROOM;
        file_system::advise_large_fill(block_, bytes);
        return;
    }
#endif
    // A mapped block never gets here: it already holds 2 MiB less 14, so a larger request takes
    // the branch above.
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
    // size_ never exceeds capacity_, so this subtraction cannot wrap.
    if (capacity_ - size_ < n) grow(size_ + n);
    char* at = data() + size_;
    size_ += n;
    return at;
}

void MessageBuffer::append(const char* bytes, std::size_t n) {
    // A buffer that never grew has no block, so there is no address to copy to.
    if (n == 0) return;
    std::memcpy(extend(n), bytes, n);
}

void MessageBuffer::append(std::size_t n, char c) {
    if (n == 0) return;
    std::memset(extend(n), c, n);
}

}  // namespace local_agent
