#include "mini_torvek/gameio/packet_protocol.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/json_access.hpp"
#include "mini_torvek/gameio/gather_packets.hpp"
#include "mini_torvek/gameio/server_event.hpp"

namespace mini_torvek {

namespace {

std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

[[noreturn]] void fail(const char* reason) { throw PacketStreamError(reason); }

struct BrotliState {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    ~BrotliState() { BrotliDecoderDestroyInstance(state); }
};

}  // namespace

std::string unpack_body(std::string_view raw, std::uint8_t encoding) {
    if (encoding == 0) return std::string(raw);
    if (encoding != 1) fail("bounded_brotli_decode");
    BrotliState decoder;
    if (!decoder.state) throw std::bad_alloc();
    std::string out;
    std::size_t avail_in = raw.size();
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(raw.data());
    for (;;) {
        // Room for at most one byte beyond the limit, so an oversize body is
        // noticed without ever holding more than the limit plus a chunk.
        const std::size_t chunk = std::min<std::size_t>(std::max<std::size_t>(raw.size() * 4, 65536), MAX_BUFFER + 1 - out.size());
        const std::size_t before = out.size();
        out.resize(before + chunk);
        std::size_t avail_out = chunk;
        auto* next_out = reinterpret_cast<std::uint8_t*>(out.data()) + before;
        const BrotliDecoderResult result =
            BrotliDecoderDecompressStream(decoder.state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.resize(before + (chunk - avail_out));
        if (out.size() > MAX_BUFFER) fail("bounded_brotli_decode");
        if (result == BROTLI_DECODER_RESULT_SUCCESS) {
            if (avail_in != 0) fail("bounded_brotli_decode");
            return out;
        }
        if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) fail("bounded_brotli_decode");
    }
}

namespace packet_protocol {

bool decode(std::uint32_t opcode, std::optional<std::string_view> body, ServerEvent& event) {
    if (!gather_packets::is_gather_opcode(opcode) || !body) return false;
    return gather_packets::decode(opcode, body, event);
}

}  // namespace packet_protocol

// ---- FrameDecoder -----------------------------------------------------------------

FrameDecoder::FrameDecoder(EventDecoder decoder, std::optional<std::set<std::uint32_t>> body_opcodes,
                           std::set<std::uint32_t> low_opcodes)
    : event_decoder(std::move(decoder)), body_opcodes_(std::move(body_opcodes)), low_opcodes_(std::move(low_opcodes)) {}

bool FrameDecoder::valid_header(std::uint32_t opcode, std::uint32_t size, std::uint8_t encoding) const {
    const bool known = (opcode >= OPCODE_MIN && opcode <= OPCODE_MAX) || low_opcodes_.count(opcode) > 0;
    return known && size <= MAX_WIRE && encoding <= 1;
}

bool FrameDecoder::reads_body(std::uint32_t opcode) const { return !body_opcodes_ || body_opcodes_->count(opcode) > 0; }

FrameDecoder::Candidate FrameDecoder::test(std::size_t offset) const {
    const std::uint8_t* data = buffer_.data() + head_;
    const std::size_t length = buffered();
    std::size_t pos = offset;
    for (int i = 0; i < ALIGNMENT_FRAMES; ++i) {
        if (length - pos < HEADER_SIZE) return Candidate::incomplete;
        const std::uint32_t opcode = le32(data + pos);
        const std::uint32_t size = le32(data + pos + 4);
        const std::uint8_t encoding = data[pos + 8];
        if (!valid_header(opcode, size, encoding)) return Candidate::invalid;
        if (length - pos - HEADER_SIZE < size) return Candidate::incomplete;
        if (encoding == 1 && reads_body(opcode)) {
            try {
                unpack_body({reinterpret_cast<const char*>(data + pos + HEADER_SIZE), size}, 1);
            } catch (const PacketStreamError&) {
                return Candidate::invalid;
            }
        }
        pos += HEADER_SIZE + size;
    }
    return Candidate::aligned;
}

void FrameDecoder::drop(std::size_t count) {
    head_ += count;
    base_ += count;
    while (!ranges_.empty() && ranges_.front().end <= base_) ranges_.pop_front();
    if (head_ == buffer_.size()) {
        buffer_.clear();
        head_ = 0;
    } else if (head_ >= 65536 && head_ * 2 >= buffer_.size()) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
}

std::optional<double> FrameDecoder::time_at(std::uint64_t absolute) const {
    for (const auto& r : ranges_) {
        if (absolute >= r.start && absolute < r.end) return r.at;
    }
    return std::nullopt;
}

ServerEvents FrameDecoder::feed(std::string_view data, std::optional<double> at) {
    ServerEvents out;
    if (!data.empty()) {
        if (data.size() > MAX_BUFFER - buffered()) fail("frame_buffer_limit");
        const std::uint64_t start = base_ + buffered();
        ranges_.push_back({start, start + data.size(), at});
        buffer_.insert(buffer_.end(), reinterpret_cast<const std::uint8_t*>(data.data()),
                       reinterpret_cast<const std::uint8_t*>(data.data()) + data.size());
    }
    if (!trusted_) {
        std::vector<std::uint64_t> kept;
        std::optional<std::uint64_t> aligned;
        for (std::uint64_t c : candidates_) {
            const Candidate r = test(static_cast<std::size_t>(c - base_));
            if (r == Candidate::aligned) {
                aligned = c;
                break;
            }
            if (r == Candidate::incomplete) kept.push_back(c);
        }
        if (!aligned) {
            const std::uint64_t end = base_ + buffered();
            for (std::uint64_t o = std::max(examined_, base_); o + HEADER_SIZE <= end; ++o) {
                examined_ = o + 1;
                const Candidate r = test(static_cast<std::size_t>(o - base_));
                if (r == Candidate::aligned) {
                    aligned = o;
                    break;
                }
                if (r == Candidate::incomplete) kept.push_back(o);
            }
        }
        if (!aligned) {
            if (kept.size() > ALIGNMENT_CANDIDATE_LIMIT) fail("alignment_candidate_limit");
            std::sort(kept.begin(), kept.end());
            candidates_ = std::move(kept);
            const std::uint64_t keep_from = candidates_.empty() ? std::max(examined_, base_) : candidates_.front();
            drop(static_cast<std::size_t>(keep_from - base_));
            return out;
        }
        drop(static_cast<std::size_t>(*aligned - base_));
        trusted_ = true;
        candidates_.clear();
        examined_ = base_;
    }
    for (;;) {
        const std::size_t length = buffered();
        if (length < HEADER_SIZE) break;
        const std::uint8_t* frame = buffer_.data() + head_;
        const std::uint32_t opcode = le32(frame);
        const std::uint32_t size = le32(frame + 4);
        const std::uint8_t encoding = frame[8];
        if (!valid_header(opcode, size, encoding)) {
            ++breaks;
            trusted_ = false;
            examined_ = base_;
            break;
        }
        if (length - HEADER_SIZE < size) break;
        if (reads_body(opcode)) {
            const std::string_view raw(reinterpret_cast<const char*>(frame + HEADER_SIZE), size);
            std::optional<std::string> inflated;
            std::optional<std::string_view> body;
            if (encoding == 0) {
                body = raw;
            } else {
                try {
                    inflated = unpack_body(raw, 1);
                    body = *inflated;
                } catch (const PacketStreamError&) {
                    // An undecodable body reaches the decoder as absent.
                }
            }
            ServerEvent event;
            if (event_decoder && event_decoder(opcode, body, event)) {
                if (const auto when = time_at(base_)) event["at"] = *when;
                out.push_back(std::move(event));
            }
        }
        drop(HEADER_SIZE + size);
    }
    return out;
}

// ---- ByteHistory ------------------------------------------------------------------

void ByteHistory::append(const std::uint8_t* data, std::size_t n) {
    if (n == 0) return;
    if (n >= limit_) {
        ring_.assign(data + (n - limit_), data + n);
        start_ = 0;
        size_ = limit_;
        return;
    }
    if (ring_.size() < limit_ && size_ + n > ring_.size()) {
        // Still linear (start_ is 0): grow towards the limit.
        ring_.resize(std::min(limit_, std::max({ring_.size() * 2, size_ + n, std::size_t{65536}})));
    }
    const std::size_t cap = ring_.size();
    const std::size_t pos = (start_ + size_) % cap;
    const std::size_t first = std::min(n, cap - pos);
    std::memcpy(ring_.data() + pos, data, first);
    std::memcpy(ring_.data(), data + first, n - first);
    if (size_ + n > cap) {
        start_ = (start_ + (size_ + n - cap)) % cap;
        size_ = cap;
    } else {
        size_ += n;
    }
}

bool ByteHistory::equals(std::size_t pos, const std::uint8_t* data, std::size_t n) const {
    if (pos + n > size_) return false;
    const std::size_t cap = ring_.size();
    const std::size_t at = (start_ + pos) % cap;
    const std::size_t first = std::min(n, cap - at);
    return std::memcmp(ring_.data() + at, data, first) == 0 && std::memcmp(ring_.data(), data + first, n - first) == 0;
}

// ---- TcpStream --------------------------------------------------------------------

TcpStream::TcpStream(EventDecoder event_decoder, std::optional<std::set<std::uint32_t>> body_opcodes,
                     std::size_t history_limit, std::set<std::uint32_t> low_opcodes)
    : decoder(std::move(event_decoder), std::move(body_opcodes), std::move(low_opcodes)),
      history_limit_(std::clamp(history_limit, HISTORY_MIN, MAX_WIRE)),
      history_(history_limit_) {}

void TcpStream::deliver(std::uint32_t seq, std::string_view payload, std::optional<double> at, ServerEvents& out) {
    const auto distance = static_cast<std::int32_t>(seq - *expected_);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(payload.data());
    std::size_t repeated = 0;
    if (distance < 0) {
        repeated = std::min<std::size_t>(static_cast<std::size_t>(-static_cast<std::int64_t>(distance)), payload.size());
        const std::int64_t pos = static_cast<std::int64_t>(history_.size()) + distance;
        if (pos < 0) fail("unverifiable_tcp_overlap");
        if (!history_.equals(static_cast<std::size_t>(pos), bytes, repeated)) fail("tcp_overlap_conflict");
    }
    const std::string_view rest = payload.substr(repeated);
    if (rest.empty()) return;
    ServerEvents events = decoder.feed(rest, at);
    history_.append(bytes + repeated, rest.size());
    *expected_ += static_cast<std::uint32_t>(rest.size());
    expected_offset_ += rest.size();
    for (auto& e : events) out.push_back(std::move(e));
}

void TcpStream::start_at(std::uint32_t next) {
    if (expected_) return;
    expected_ = next;
    expected_offset_ = next;
}

ServerEvents TcpStream::feed(std::uint32_t seq, std::string_view payload, double now, std::optional<double> at) {
    ServerEvents out;
    if (payload.empty()) return out;
    if (!expected_) start_at(seq);
    const auto distance = static_cast<std::int32_t>(seq - *expected_);
    if (distance > 0) {
        const std::uint64_t offset = expected_offset_ + static_cast<std::uint64_t>(distance);
        auto it = held_.find(offset);
        if (it != held_.end()) {
            // Compared on the bytes both carry; the longer copy is kept.
            const std::size_t common = std::min(it->second.payload.size(), payload.size());
            if (std::memcmp(it->second.payload.data(), payload.data(), common) != 0) fail("tcp_overlap_conflict");
            if (payload.size() > it->second.payload.size()) {
                held_bytes_ += payload.size() - it->second.payload.size();
                it->second.payload.assign(payload);
            }
        } else {
            held_.emplace(offset, Held{std::string(payload), at});
            held_bytes_ += payload.size();
        }
        if (!gap_since) gap_since = now;
        if (now - *gap_since > GAP_LIMIT_SECONDS || held_bytes_ > MAX_WIRE || held_.size() > MAX_HELD_SEGMENTS) {
            fail("tcp_gap");
        }
        return out;
    }
    // A keep-alive probe repeats the octet just behind the expected number
    // and may carry any value there; on an idle stream (nothing held, the
    // framing aligned and between frames) it says nothing about the data.
    if (distance == -1 && payload.size() == 1 && held_.empty() && decoder.trusted() && decoder.buffered() == 0) {
        return out;
    }
    deliver(seq, payload, at, out);
    // The held segment nearest the expected number is the first by offset.
    while (!held_.empty()) {
        auto first = held_.begin();
        if (first->first > expected_offset_) break;
        const auto held_seq = static_cast<std::uint32_t>(first->first);
        Held segment = std::move(first->second);
        held_bytes_ -= segment.payload.size();
        held_.erase(first);
        deliver(held_seq, segment.payload, segment.at, out);
    }
    if (held_.empty()) gap_since.reset();
    return out;
}

void stamp_flow(ServerEvent& event, std::string flow) {
    const nlohmann::json& object = event;
    std::optional<EventEnvelope> envelope;
    if (object.is_object() && !object.contains("epoch")) {
        envelope.emplace();
        const nlohmann::json* at = base::find_member(object, "at");
        if (at && base::is_finite_number(*at)) envelope->at = at->get<double>();
        envelope->flow = flow;
    }
    event["flow"] = std::move(flow);
    event.envelope = std::move(envelope);
}

}  // namespace mini_torvek
