#pragma once

// The client's RFC 6455 framing, without a socket: the header of a frame the
// client sends (masked), and a decoder that turns the bytes the server sends
// into messages, control frames and the protocol errors that fail the
// connection. Pure, so it can be tested and fuzzed on its own; the socket
// side is WebSocketClient. The tests' own server uses the other direction
// (unmasked headers, a decoder of the client's masked frames).

#include <cstddef>
#include <cstdint>
#include <string>

namespace connection {

// Whether a server may close with `code` (RFC 6455 section 7.4): the
// protocol's defined codes that may be sent (1000-1003, 1007-1014) and those
// for libraries and applications (3000-4999). Any other is a protocol error,
// answered with 1002 rather than echoed.
bool is_valid_close_code(int code);

}  // namespace connection

namespace connection::websocket_frame {

enum Opcode : std::uint8_t { op_continuation = 0, op_text = 1, op_binary = 2, op_close = 8, op_ping = 9, op_pong = 10 };

// The longest header a client frame has: 2 bytes, 8 of length, 4 of mask.
inline constexpr std::size_t MAX_HEADER = 14;

// Header length of a final frame with this payload length (a client's: masked).
std::size_t header_length(std::uint64_t payload_length, bool masked = true);
// Writes the header of a final frame, masked with `mask` (a client's), or
// unmasked when it is null (a server's); returns its length.
std::size_t build_header(std::uint8_t* out, std::uint8_t opcode, std::uint64_t payload_length,
                         const std::uint8_t mask[4]);
// XOR with the 4-byte mask (masking and unmasking are the same).
void apply_mask(char* data, std::size_t n, const std::uint8_t mask[4]);

struct Event {
    enum class Kind { none, text, binary, ping, pong, close, error };
    Kind kind = Kind::none;
    // A whole message (text: valid UTF-8), a control frame's payload, or a
    // close frame's reason (valid UTF-8).
    std::string payload;
    // close: the code received, 1005 when the frame carried none;
    // error: the code to close the connection with (1002, 1007, 1009).
    int code = 0;
    std::string reason;  // error: why, in the words sent with the close
};

// Who sent the frames a decoder reads: a server's are never masked, a
// client's always are (RFC 6455 section 5.1).
enum class Sender { server, client };

// The peer's frames, assembled: fragments become one message, control
// frames may come between them. After an error it takes nothing more.
class Decoder {
public:
    explicit Decoder(std::uint64_t max_message, Sender sender = Sender::server)
        : max_message_(max_message), sender_(sender) {}

    // Consumes bytes up to the end of at most one event and returns how many;
    // `event` is that event, or kind none when the bytes ended first.
    std::size_t feed(const char* data, std::size_t n, Event& event);
    // No message and no frame under way: the place to pause reading.
    bool between_messages() const { return message_opcode_ == 0 && !in_payload_ && header_have_ == 0; }
    bool failed() const { return failed_; }

private:
    void fail(Event& event, int code, const char* reason);
    bool start_frame(Event& event);
    void finish_frame(Event& event);

    std::uint64_t max_message_;
    Sender sender_;
    std::uint8_t mask_[4] = {};
    std::uint64_t payload_at_ = 0;  // of the frame, for the mask's phase
    std::uint8_t header_[MAX_HEADER] = {};
    std::size_t header_have_ = 0;
    bool in_payload_ = false;
    bool frame_fin_ = false;
    std::uint8_t frame_opcode_ = 0;
    std::uint64_t payload_left_ = 0;
    std::uint8_t message_opcode_ = 0;  // 0: no message under way
    std::string message_;
    std::string control_;
    bool failed_ = false;
};

}  // namespace connection::websocket_frame
