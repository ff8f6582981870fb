// libFuzzer target for the capture's frame parser: arbitrary bytes as one
// captured frame of a link type chosen by the first byte (Ethernet with its
// VLAN tags, loopback, raw IP, or another type). Every call must end without
// a crash, undefined behaviour or leak; a parsed segment must come from port
// 16000 and lie inside the frame within the IP packet's own length; bytes
// after that length (link padding) must change nothing; and a frame cut one
// byte short of its IP packet must not parse.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "mini_torvek/gameio/packet_capture.hpp"

using namespace mini_torvek;

namespace {

bool same(const TcpSegment& a, const TcpSegment& b) {
    return a.flow == b.flow && a.seq == b.seq && a.flags == b.flags && a.payload == b.payload;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    static constexpr int LINKS[] = {1, 1, 1, 0, 12, 101, 113, 228};
    const int link = LINKS[data[0] % 8];
    const std::string frame(reinterpret_cast<const char*>(data + 1), size - 1);
    const auto segment = tcp_packet(frame, link);
    if (!segment) return 0;
    if (link != 0 && link != 1 && link != 12 && link != 101) fuzz_support::bug("a frame of an unknown link type parsed");
    if (segment->flow.server_port != GAME_SERVER_PORT) fuzz_support::bug("a segment not from the game's port parsed");
    const char* begin = frame.data();
    const char* end = frame.data() + frame.size();
    if (segment->payload.data() < begin || segment->payload.data() + segment->payload.size() > end) {
        fuzz_support::bug("the payload lies outside the frame");
    }
    // The bytes after the IP packet are the link's padding.
    const std::size_t packet_end = static_cast<std::size_t>(segment->payload.data() + segment->payload.size() - begin);
    const std::string with_padding = frame + std::string(7, '\xA5');
    const auto padded = tcp_packet(with_padding, link);
    if (!padded || !same(*padded, *segment)) fuzz_support::bug("link padding changed the segment");
    const auto unpadded = tcp_packet(std::string_view(frame).substr(0, packet_end), link);
    if (!unpadded || !same(*unpadded, *segment)) fuzz_support::bug("the padding was part of the segment");
    if (tcp_packet(std::string_view(frame).substr(0, packet_end - 1), link)) {
        fuzz_support::bug("a frame cut short of its IP packet parsed");
    }
    return 0;
}
