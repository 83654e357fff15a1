#pragma once

// The bytes of one outgoing message, built where they will be sent from: the
// connection frames them in place (header in the room kept in front, mask
// applied over the payload) and writes them from here, so an answer of any
// size exists once on its way out. Large ones grow by remapping pages, not
// by copying bytes.

#include <cstddef>
#include <string>
#include <string_view>

namespace local_agent {

class MessageBuffer {
public:
    // Room kept in front of the payload: the longest header of a frame the
    // agent sends (2 bytes, 8 of length, 4 of mask).
    static constexpr std::size_t HEADROOM = 14;

    MessageBuffer() = default;
    MessageBuffer(MessageBuffer&& other) noexcept;
    MessageBuffer& operator=(MessageBuffer&& other) noexcept;
    MessageBuffer(const MessageBuffer&) = delete;
    MessageBuffer& operator=(const MessageBuffer&) = delete;
    ~MessageBuffer();

    // The payload.
    char* data() { return block_ + HEADROOM; }
    const char* data() const { return block_ + HEADROOM; }
    std::size_t size() const { return size_; }
    // Payload bytes that fit without growing (what the buffer really holds).
    std::size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }
    std::string_view view() const { return {block_ == nullptr ? "" : data(), size_}; }
    // The headroom and payload together (the framing layer's view).
    char* block() { return block_; }

    // Throws std::bad_alloc when memory runs out, like std::string.
    void reserve(std::size_t payload_capacity);
    void resize(std::size_t n);
    void clear() { size_ = 0; }
    // n more bytes at the end, uninitialised; valid until the next growth.
    char* extend(std::size_t n);

    // std::string's spelling, so writers can target either.
    void append(const char* bytes, std::size_t n);
    void append(const char* first, const char* last) { append(first, static_cast<std::size_t>(last - first)); }
    void append(std::string_view bytes) { append(bytes.data(), bytes.size()); }
    void append(const char* text) { append(std::string_view(text)); }
    void append(const std::string& text) { append(text.data(), text.size()); }
    void append(std::size_t n, char c);
    void push_back(char c) {
        if (size_ == capacity_) grow(size_ + 1);
        block_[HEADROOM + size_++] = c;
    }

private:
    void grow(std::size_t at_least);
    void release();

    char* block_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;  // payload bytes that fit
    std::size_t mapped_ = 0;    // bytes of a mapping of its own (0: from malloc)
};

}  // namespace local_agent
