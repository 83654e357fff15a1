// libFuzzer target for the decoder of the server's WebSocket frames, on
// arbitrary bytes. Nothing may crash or grow past the message limit; text
// is valid UTF-8, control payloads fit a control frame, nothing is taken
// after an error; and the events do not depend on how the bytes were cut:
// fed whole and fed in the pieces the input names, they are the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "connection/websocket_frame.h"
#include "local_agent/text.h"

namespace {

namespace frame = connection::websocket_frame;

constexpr std::uint64_t LIMIT = 4096;

void check(bool condition) {
    if (!condition) std::abort();
}

std::string describe(const frame::Event& event) {
    return std::to_string(static_cast<int>(event.kind)) + ":" + std::to_string(event.code) + ":" + event.reason + ":" +
           event.payload;
}

// Feeds data in pieces of the sizes `cuts` gives in turn (0: all that is left).
std::vector<std::string> decode(const std::uint8_t* data, std::size_t size, const std::vector<std::size_t>& cuts) {
    frame::Decoder decoder(LIMIT);
    std::vector<std::string> events;
    std::size_t at = 0;
    std::size_t turn = 0;
    while (at < size) {
        std::size_t piece = cuts.empty() ? size - at : cuts[turn++ % cuts.size()];
        if (piece == 0 || piece > size - at) piece = size - at;
        std::size_t fed = 0;
        while (fed < piece) {
            frame::Event event;
            const std::size_t used = decoder.feed(reinterpret_cast<const char*>(data) + at + fed, piece - fed, event);
            check(used <= piece - fed);
            if (decoder.failed() && used == 0) {
                check(event.kind == frame::Event::Kind::none);
                return events;
            }
            check(used > 0);
            fed += used;
            switch (event.kind) {
                case frame::Event::Kind::none:  // more to come, or a fragment ended
                    break;
                case frame::Event::Kind::text:
                    check(local_agent::text::is_valid_utf8(event.payload));
                    [[fallthrough]];
                case frame::Event::Kind::binary:
                    check(event.payload.size() <= LIMIT);
                    break;
                case frame::Event::Kind::ping:
                case frame::Event::Kind::pong:
                    check(event.payload.size() <= 125);
                    break;
                case frame::Event::Kind::close:
                    check(event.payload.size() <= 123 && local_agent::text::is_valid_utf8(event.payload));
                    break;
                case frame::Event::Kind::error:
                    check(decoder.failed());
                    check(event.code == 1002 || event.code == 1007 || event.code == 1009);
                    break;
            }
            if (event.kind != frame::Event::Kind::none) events.push_back(describe(event));
        }
        at += piece;
    }
    return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte names the piece sizes: 1 to 8 bytes, cycling.
    const std::size_t step = (data[0] % 8) + 1;
    std::vector<std::size_t> cuts;
    for (std::size_t i = 0; i < 4; ++i) cuts.push_back((step * (i + 1)) % 9 + 1);
    const std::vector<std::string> whole = decode(data + 1, size - 1, {});
    const std::vector<std::string> cut = decode(data + 1, size - 1, cuts);
    check(whole == cut);
    return 0;
}
