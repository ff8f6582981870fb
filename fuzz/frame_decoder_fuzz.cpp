// libFuzzer target for framing. Arbitrary bytes, Brotli bodies included,
// are fed at arbitrary split points: every call must end in events or a
// coded stream failure, never a crash, undefined behaviour or leak, and the
// buffer must stay within its bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mini_torvek/gameio/packet_protocol.hpp"
#include "mini_torvek/gameio/server_event.hpp"

using namespace mini_torvek;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // The first byte chooses the split points; the second which opcodes'
    // bodies are read (every one, or a small set).
    const std::uint8_t split = data[0];
    const bool every = data[1] & 1;
    std::optional<std::set<std::uint32_t>> bodies;
    if (!every) bodies = std::set<std::uint32_t>{5, 1000, 121074, 121075, 121076};
    FrameDecoder decoder(packet_protocol::decode, bodies);
    const std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);
    try {
        std::size_t at = 0;
        std::size_t step = 1 + split % 64;
        while (at < bytes.size()) {
            const std::size_t n = std::min(step, bytes.size() - at);
            decoder.feed(bytes.substr(at, n), static_cast<double>(at));
            if (decoder.buffered() > MAX_BUFFER) std::abort();
            at += n;
            step = 1 + (step * 7 + split) % 97;
        }
        decoder.feed({}, std::nullopt);
        for (std::uint8_t encoding : {0, 1}) {
            try {
                unpack_body(bytes, encoding);
            } catch (const PacketStreamError&) {
            }
        }
    } catch (const PacketStreamError&) {
    }
    return 0;
}
