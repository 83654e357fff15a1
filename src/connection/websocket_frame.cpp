/*
 * Turns payload lengths into frame headers, masks bytes, and rebuilds messages from received bytes
 * that may be cut at any point. Decoder::feed gathers a header, start_frame judges it before any
 * payload is stored, feed then appends and unmasks the payload, and finish_frame turns a complete
 * frame into an event. Control frames and messages have separate buffers, so a ping between two
 * fragments leaves the half-built message intact. Every violation goes through fail, which ends
 * decoding for good.
 */
#include "connection/websocket_frame.h"

#include <algorithm>
#include <string_view>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "local_agent/text.h"

namespace connection {

// Leaves out 1004 to 1006 and 1015. finish_frame itself reports 1005 for a close frame without a
// code, so a 1005 on the wire is refused and cannot be confused with that.
bool is_valid_close_code(int code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

}  // namespace connection

namespace connection::websocket_frame {

std::size_t header_length(std::uint64_t payload_length, bool masked) {
    // Must agree with what build_header writes. A masked payload of 200 bytes takes 2 + 2 + 4 = 8.
    return 2 + (payload_length < 126 ? 0 : payload_length < 65536 ? 2 : 8) + (masked ? 4 : 0);
}

// The caller provides room for the header, at most MAX_HEADER bytes. The final bit is set in each
// one, so a frame built here is never a fragment that another continues.
std::size_t build_header(std::uint8_t* out, std::uint8_t opcode, std::uint64_t n, const std::uint8_t mask[4]) {
    std::size_t at = 0;
    const std::uint8_t masked = mask != nullptr ? 0x80 : 0;
    out[at++] = static_cast<std::uint8_t>(0x80 | opcode);
    if (n < 126) {
        out[at++] = static_cast<std::uint8_t>(masked | n);
    } else if (n < 65536) {
        // 126 announces a 16-bit length, high byte first: 300 becomes 126, 0x01, 0x2C.
        out[at++] = masked | 126;
        out[at++] = static_cast<std::uint8_t>(n >> 8);
        out[at++] = static_cast<std::uint8_t>(n);
    } else {
        out[at++] = masked | 127;
        for (int shift = 56; shift >= 0; shift -= 8) out[at++] = static_cast<std::uint8_t>(n >> shift);
    }
    if (mask != nullptr) {
        for (int i = 0; i < 4; ++i) out[at++] = mask[i];
    }
    return at;
}

// 16 bytes at a time where the CPU can.
void apply_mask(char* data, std::size_t n, const std::uint8_t mask[4]) {
    std::size_t i = 0;
#if defined(__SSE2__)
    std::uint8_t pattern[16];
    for (int k = 0; k < 16; ++k) pattern[k] = mask[k % 4];
    const __m128i wide = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pattern));
    // The block size is a multiple of 4, so the byte loop below picks up at the right mask byte.
    // Loads and stores are the unaligned kind because data may start at any address.
    for (; i + 16 <= n; i += 16) {
        auto* at = reinterpret_cast<__m128i*>(data + i);
        _mm_storeu_si128(at, _mm_xor_si128(_mm_loadu_si128(at), wide));
    }
#endif
    for (; i < n; ++i) data[i] = static_cast<char>(data[i] ^ static_cast<char>(mask[i % 4]));
}

// Drops the partial message and control payload. The flag is never cleared, so later feed calls
// consume nothing.
void Decoder::fail(Event& event, int code, const char* reason) {
    failed_ = true;
    message_.clear();
    control_.clear();
    message_opcode_ = 0;
    event.kind = Event::Kind::error;
    event.code = code;
    event.reason = reason;
}

// Handles at most one frame per call. A non-final fragment gives kind none even with input left
// over, so a caller goes on until the bytes are used up, and stops once failed() is true, since
// the result is then 0.
std::size_t Decoder::feed(const char* data, std::size_t n, Event& event) {
    event = Event{};
    if (failed_) return 0;
    std::size_t used = 0;
    if (!in_payload_) {
        // The two fixed bytes tell how long the header is.
        const auto need = [this] {
            if (header_have_ < 2) return std::size_t{2};
            const int length = header_[1] & 0x7F;
            // A second byte of 0xFE means masked with a 16-bit length: 2 + 2 + 4 = 8 header bytes.
            return std::size_t{2} + (length == 126 ? 2 : length == 127 ? 8 : 0) + ((header_[1] & 0x80) != 0 ? 4 : 0);
        };
        while (header_have_ < need()) {
            if (used == n) return used;
            header_[header_have_++] = static_cast<std::uint8_t>(data[used++]);
        }
        // Reset before the frame is judged, because an empty frame ends inside start_frame and the
        // next header must start from zero.
        header_have_ = 0;
        if (!start_frame(event)) return used;
    }
    std::string& into = (frame_opcode_ & 0x08) != 0 ? control_ : message_;
    // Compared in 64 bits, so a huge declared length is not cut down before the minimum is taken.
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, n - used));
    const std::size_t start = into.size();
    into.append(data + used, take);
    if (sender_ == Sender::client) {
        // The mask runs on from where the frame's last piece left it.
        std::uint8_t phased[4];
        // If 5 payload bytes came earlier, this piece starts with mask_[1], since 5 % 4 is 1.
        for (std::size_t k = 0; k < 4; ++k) phased[k] = mask_[(payload_at_ + k) % 4];
        apply_mask(into.data() + start, take, phased);
        payload_at_ += take;
    }
    used += take;
    payload_left_ -= take;
    if (payload_left_ == 0) {
        in_payload_ = false;
        finish_frame(event);
    }
    return used;
}

bool Decoder::start_frame(Event& event) {
    const std::uint8_t first = header_[0];
    const std::uint8_t second = header_[1];
    frame_fin_ = (first & 0x80) != 0;
    frame_opcode_ = first & 0x0F;
    std::uint64_t length = second & 0x7F;
    if (length == 126) {
        length = (std::uint64_t{header_[2]} << 8) | header_[3];
    } else if (length == 127) {
        length = 0;
        for (int i = 0; i < 8; ++i) length = (length << 8) | header_[2 + i];
    }
    if ((first & 0x70) != 0) {
        fail(event, 1002, "Reserved bits set");
        return false;
    }
    const bool masked = (second & 0x80) != 0;
    if (sender_ == Sender::server && masked) {
        fail(event, 1002, "Masked frame from the server");
        return false;
    }
    if (sender_ == Sender::client) {
        if (!masked) {
            fail(event, 1002, "Unmasked frame from the client");
            return false;
        }
        // The mask follows the extended length, so with a 16-bit length it sits in header bytes 4
        // to 7.
        const std::size_t length_bytes = (second & 0x7F) == 126 ? 2 : (second & 0x7F) == 127 ? 8 : 0;
        for (std::size_t k = 0; k < 4; ++k) mask_[k] = header_[2 + length_bytes + k];
        payload_at_ = 0;
    }
    if ((frame_opcode_ & 0x08) != 0) {
        if (frame_opcode_ != op_close && frame_opcode_ != op_ping && frame_opcode_ != op_pong) {
            fail(event, 1002, "Invalid opcode");
            return false;
        }
        if (!frame_fin_ || length > 125) {
            fail(event, 1002, "Invalid control frame");
            return false;
        }
        control_.clear();
        control_.reserve(static_cast<std::size_t>(length));
    } else if (frame_opcode_ != op_continuation && frame_opcode_ != op_text && frame_opcode_ != op_binary) {
        fail(event, 1002, "Invalid opcode");
        return false;
    } else {
        // A continuation needs a message under way, and a new text or binary frame needs none.
        if (frame_opcode_ == op_continuation ? message_opcode_ == 0 : message_opcode_ != 0) {
            fail(event, 1002, "Invalid frame sequence");
            return false;
        }
        if (frame_opcode_ != op_continuation) {
            message_opcode_ = frame_opcode_;
            message_.clear();
        }
        // Checked on the declared length, before the reserve below, so an oversized frame costs no
        // memory. The limit covers the sum of all fragments.
        if (length > max_message_ || message_.size() + length > max_message_) {
            fail(event, 1009, "Received message is too big.");
            return false;
        }
        message_.reserve(message_.size() + static_cast<std::size_t>(length));
    }
    payload_left_ = length;
    in_payload_ = true;
    // An empty frame completes here, with no payload to wait for.
    if (length == 0) {
        in_payload_ = false;
        finish_frame(event);
        return false;
    }
    return true;
}

void Decoder::finish_frame(Event& event) {
    if ((frame_opcode_ & 0x08) != 0) {
        std::string payload = std::move(control_);
        control_.clear();
        if (frame_opcode_ == op_ping || frame_opcode_ == op_pong) {
            event.kind = frame_opcode_ == op_ping ? Event::Kind::ping : Event::Kind::pong;
            event.payload = std::move(payload);
            return;
        }
        if (payload.size() == 1) return fail(event, 1002, "Invalid close frame");
        event.code = 1005;
        if (payload.size() >= 2) {
            // High byte first: 0x03 0xE8 is 1000.
            event.code = (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
            if (!is_valid_close_code(event.code)) return fail(event, 1002, "Invalid close code");
            payload.erase(0, 2);
            if (!local_agent::text::is_valid_utf8(payload)) return fail(event, 1007, "Invalid UTF-8 code encountered.");
        }
        event.kind = Event::Kind::close;
        event.payload = std::move(payload);
        return;
    }
    // The message stays in message_ and the event stays none until the final fragment.
    if (!frame_fin_) return;
    // The last frame may be a continuation, so the type comes from the message's first frame.
    const std::uint8_t opcode = message_opcode_;
    message_opcode_ = 0;
    std::string message = std::move(message_);
    message_.clear();
    // Checked on the whole message because a character may be split between two fragments.
    if (opcode == op_text && !local_agent::text::is_valid_utf8(message)) {
        return fail(event, 1007, "Invalid UTF-8 code encountered.");
    }
    event.kind = opcode == op_text ? Event::Kind::text : Event::Kind::binary;
    event.payload = std::move(message);
}

}  // namespace connection::websocket_frame
