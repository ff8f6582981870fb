#include "mini_torvek/gameio/packet_capture.hpp"
#include "mini_torvek/gameio/server_event.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/thread_name.hpp"
#include "platform/process.hpp"

namespace mini_torvek {

namespace {

constexpr double REFRESH_SECONDS = 0.25;
constexpr double STATS_SECONDS = 1.0;
constexpr auto IDLE_WAIT = std::chrono::milliseconds(15);
constexpr auto THREAD_WAIT = std::chrono::seconds(3);
constexpr std::size_t REASON_LIMIT = 80;
constexpr int SNAPLEN = 65535;
constexpr std::uint8_t SYN = 0x02;

[[noreturn]] void coded(const char* reason) { throw CodedCaptureError(reason); }

// A stop requested before the reader became ready: the run ends without one.
struct StoppedBeforeReady {};

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
std::uint32_t memory_word(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
std::array<std::uint8_t, 4> bytes_of(std::uint32_t word) {
    std::array<std::uint8_t, 4> b;
    std::memcpy(b.data(), &word, 4);
    return b;
}

std::string dotted(std::uint32_t word) {
    const auto b = bytes_of(word);
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}

bool same_name_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
               return lower(x) == lower(y);
           });
}

}  // namespace

// ---- frame parsing --------------------------------------------------------------------

std::optional<TcpSegment> tcp_packet(std::string_view frame, int link_type) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(frame.data());
    std::size_t n = frame.size();
    std::size_t ip = 0;
    if (link_type == 1) {
        if (n < 14) return std::nullopt;
        std::uint16_t type = be16(p + 12);
        std::size_t next = 14;
        for (int tags = 0; tags < 2 && (type == 0x8100 || type == 0x88A8); ++tags) {
            if (n < next + 4) return std::nullopt;
            type = be16(p + next + 2);
            next += 4;
        }
        if (type != 0x0800) return std::nullopt;
        ip = next;
    } else if (link_type == 0) {
        if (n < 4) return std::nullopt;
        const std::uint32_t le = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                                 static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
        if (le != 2) return std::nullopt;
        ip = 4;
    } else if (link_type == 12 || link_type == 101) {
        ip = 0;
    } else {
        return std::nullopt;
    }
    if (n < ip + 40) return std::nullopt;
    const std::uint8_t* h = p + ip;
    const std::size_t present = n - ip;
    if ((h[0] >> 4) != 4 || h[9] != 6) return std::nullopt;
    const std::size_t ihl = static_cast<std::size_t>(h[0] & 0x0F) * 4;
    const std::size_t total = be16(h + 2);
    if (ihl < 20 || total > present || total < ihl + 20) return std::nullopt;
    const std::uint16_t fragment = be16(h + 6);
    if ((fragment & 0x2000) != 0 || (fragment & 0x1FFF) != 0) return std::nullopt;
    const std::uint8_t* t = h + ihl;
    const std::size_t offset = static_cast<std::size_t>(t[12] >> 4) * 4;
    if (offset < 20 || ihl + offset > total) return std::nullopt;
    if (be16(t) != GAME_SERVER_PORT) return std::nullopt;
    TcpSegment segment;
    segment.flow = Flow{memory_word(h + 12), memory_word(h + 16), be16(t), be16(t + 2)};
    segment.seq = be32(t + 4);
    segment.flags = t[13];
    segment.payload = frame.substr(ip + ihl + offset, total - ihl - offset);
    return segment;
}

// ---- capture filter ---------------------------------------------------------------------

std::string capture_filter(const std::vector<std::uint32_t>& locals, int link_type) {
    std::string hosts;
    for (std::size_t i = 0; i < locals.size(); ++i) hosts += (i ? " or dst host " : "dst host ") + dotted(locals[i]);
    const std::string plain = "tcp src port 16000 and (" + hosts + ")";
    if (link_type != 1) return plain;
    // Each "vlan" moves the offsets of what follows it by one tag, so the
    // tagged forms nest: untagged, then one tag, then two, as the frame
    // parser reads them.
    return "(" + plain + ") or (vlan and ((" + plain + ") or (vlan and " + plain + ")))";
}

// ---- owned connections ------------------------------------------------------------------

std::set<Flow> owned_connections(std::uint32_t pid, platform::CaptureSystem& system) {
    std::uint32_t size = 0;
    std::uint32_t status = system.extended_tcp_table(nullptr, &size);
    if (status != platform::NO_ERROR_STATUS && status != platform::ERROR_INSUFFICIENT_BUFFER_STATUS) {
        coded("tcp_owner_table_unavailable");
    }
    constexpr std::size_t header = offsetof(platform::TcpOwnerTable, rows);
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (size > OWNER_TABLE_LIMIT) coded("tcp_owner_table_limit");
        std::vector<std::uint8_t> buffer(std::max<std::size_t>(size, header));
        std::uint32_t got = static_cast<std::uint32_t>(buffer.size());
        status = system.extended_tcp_table(buffer.data(), &got);
        if (status == platform::ERROR_INSUFFICIENT_BUFFER_STATUS) {
            size = got;
            continue;
        }
        if (status != platform::NO_ERROR_STATUS) coded("tcp_owner_table_unavailable");
        std::uint32_t count = 0;
        std::memcpy(&count, buffer.data(), sizeof count);
        if (header + static_cast<std::size_t>(count) * sizeof(platform::TcpOwnerRow) > buffer.size()) {
            coded("tcp_owner_table_size");
        }
        std::set<Flow> flows;
        for (std::uint32_t i = 0; i < count; ++i) {
            platform::TcpOwnerRow row;
            std::memcpy(&row, buffer.data() + header + i * sizeof row, sizeof row);
            const bool live = row.state == platform::TCP_SYN_SENT || row.state == platform::TCP_SYN_RECEIVED ||
                              row.state == platform::TCP_ESTABLISHED || row.state == platform::TCP_CLOSE_WAIT;
            const auto remote_port = be16(reinterpret_cast<const std::uint8_t*>(&row.remote_port));
            if (row.pid != pid || !live || remote_port != GAME_SERVER_PORT) continue;
            flows.insert(Flow{row.remote, row.local, GAME_SERVER_PORT,
                              be16(reinterpret_cast<const std::uint8_t*>(&row.local_port))});
        }
        return flows;
    }
    coded("tcp_owner_table_changed");
}

// ---- NpcapSource ------------------------------------------------------------------------

NpcapSource::NpcapSource(std::uint32_t pid, StreamFactory streams, EventSink events, StateSink states,
                         CaptureEnvironment environment)
    : pid_(pid),
      streams_(streams ? std::move(streams) : StreamFactory([] { return std::make_unique<TcpStream>(); })),
      events_(std::move(events)),
      states_(std::move(states)),
      system_(environment.system ? *environment.system : platform::system_capture()),
      clock_(environment.clock ? *environment.clock : base::system_clock()),
      image_name_(environment.image_name ? std::move(environment.image_name) : ImageNameReader(platform::process_image_name)),
      queue_(std::make_unique<std::deque<ServerEvent>>()) {}

NpcapSource::~NpcapSource() {
    close();
    std::jthread old;
    {
        std::lock_guard lock(lock_);
        old = std::move(thread_);
    }
    if (old.joinable() && old.get_id() != std::this_thread::get_id()) old.join();
    if (old.joinable()) old.detach();
}

CaptureSnapshot NpcapSource::snapshot() {
    std::lock_guard lock(lock_);
    CaptureSnapshot s;
    s.pid = pid_;
    s.epoch = epoch_;
    s.generation = generation_;
    s.version = version_;
    s.connections = connections_;
    s.healthy = healthy_;
    s.reason = reason_;
    s.closed = closed_;
    return s;
}

void NpcapSource::notify() noexcept {
    if (!states_) return;
    // The sink is the consumer's code, called on the capture thread and from
    // close() (and so from the destructor): what it throws must end neither.
    try {
        try {
            states_(snapshot());
        } catch (const CodedCaptureError& e) {
            state_sink_failed(e.what());
        } catch (...) {
            state_sink_failed("passive_capture_failed");
        }
    } catch (...) {
        // Recording the failure failed too (out of memory): the source
        // still must not take the process down.
    }
}

void NpcapSource::state_sink_failed(const std::string& reason) {
    std::lock_guard lock(lock_);
    sink_failure_ = reason.size() >= REASON_LIMIT ? "passive_capture_failed" : reason;
    // A consumer that lost track of the state cannot trust the events that
    // follow: a running source fails with the sink's reason and its reader
    // stops. An earlier failure or a close keeps its own reason.
    if (closed_ || (reason_ != "starting" && reason_ != "ready")) return;
    healthy_ = false;
    reason_ = *sink_failure_;
    set_ready();
    ++version_;
    if (thread_.get_id() == std::this_thread::get_id()) thread_.request_stop();
}

std::optional<std::string> NpcapSource::state_sink_failure() {
    std::lock_guard lock(lock_);
    return sink_failure_;
}

void NpcapSource::start() {
    std::lock_guard lock(lock_);
    if (closed_ || alive_) return;
    ++epoch_;
    ++version_;
    alive_ = true;
    const long long epoch = epoch_;
    thread_ = std::jthread([this, epoch](std::stop_token stop) { run(stop, epoch); });
}

bool NpcapSource::wait_ready(std::chrono::milliseconds timeout) {
    std::unique_lock lock(lock_);
    return ready_changed_.wait_for(lock, timeout, [&] { return ready_; });
}

bool NpcapSource::wait_ended(std::chrono::milliseconds timeout) {
    std::unique_lock lock(lock_);
    if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) return !alive_;
    return ready_changed_.wait_for(lock, timeout, [&] { return !alive_; });
}

bool NpcapSource::restart() {
    {
        std::lock_guard lock(lock_);
        if (closed_) return false;
        if (healthy_) return true;
        if (alive_ && !ready_ && !thread_.get_stop_token().stop_requested()) return true;
        thread_.request_stop();
    }
    if (!wait_ended(std::chrono::duration_cast<std::chrono::milliseconds>(THREAD_WAIT))) return false;
    std::jthread old;
    {
        std::lock_guard lock(lock_);
        if (closed_) return false;
        if (healthy_ || alive_) return healthy_ || alive_;
        old = std::move(thread_);
    }
    if (old.joinable() && old.get_id() != std::this_thread::get_id()) old.join();
    {
        std::lock_guard lock(lock_);
        if (closed_) return false;
        if (healthy_ || alive_) return true;
        ready_ = false;
        reason_ = "starting";
        healthy_ = false;
        start();
    }
    return true;
}

void NpcapSource::close() {
    {
        std::lock_guard lock(lock_);
        if (closed_) return;
        closed_ = true;
        thread_.request_stop();
        healthy_ = false;
        reason_ = "stopped";
        ++version_;
    }
    notify();
    wait_ended(std::chrono::duration_cast<std::chrono::milliseconds>(THREAD_WAIT));
}

void NpcapSource::set_ready() {
    ready_ = true;
    ready_changed_.notify_all();
}

void NpcapSource::fail(const std::string& reason) {
    {
        std::lock_guard lock(lock_);
        healthy_ = false;
        reason_ = reason.size() >= REASON_LIMIT ? "passive_capture_failed" : reason;
        set_ready();
        ++version_;
    }
    notify();
}

std::optional<ServerEvent> CaptureSource::wait_event(base::Duration timeout, base::Clock& clock, std::stop_token stop) {
    // Short enough that an event is taken well inside the gathering run's
    // quarter-second wait.
    constexpr base::Duration slice = std::chrono::milliseconds(10);
    const base::MonoTime deadline = clock.monotonic_now() + timeout;
    while (true) {
        if (std::optional<ServerEvent> event = next_event()) return event;
        const base::MonoTime now = clock.monotonic_now();
        if (now >= deadline || stop.stop_requested()) return std::nullopt;
        clock.sleep_for(std::min<base::Duration>(deadline - now, slice), stop);
    }
}

std::optional<ServerEvent> NpcapSource::wait_event(base::Duration timeout, base::Clock& clock, std::stop_token stop) {
    if (!dynamic_cast<base::SystemClock*>(&clock)) return CaptureSource::wait_event(timeout, clock, stop);
    // A plain condition variable wakes the consumer in one hand-off. A stop
    // request takes the queue's lock before it notifies, so a wait that saw
    // no stop is already asleep when the notice comes. Made before the lock
    // is taken: its removal may wait for a running callback, which takes it.
    const std::stop_callback wake_on_stop(stop, [this] {
        { const std::lock_guard lock(queue_lock_); }
        queue_filled_.notify_all();
    });
    std::unique_lock lock(queue_lock_);
    queue_filled_.wait_for(lock, timeout, [&] { return !queue_->empty() || stop.stop_requested(); });
    if (queue_->empty()) return std::nullopt;
    ServerEvent e = std::move(queue_->front());
    queue_->pop_front();
    return e;
}

std::optional<CaptureMarks> NpcapSource::marks() {
    CaptureMarks m;
    m.queued = queued_.load(std::memory_order_acquire);
    m.version = version_.load(std::memory_order_acquire);
    return m;
}

std::optional<ServerEvent> NpcapSource::next_event() {
    std::lock_guard lock(queue_lock_);
    if (queue_->empty()) return std::nullopt;
    ServerEvent e = std::move(queue_->front());
    queue_->pop_front();
    return e;
}

void NpcapSource::publish(const std::set<Flow>& flows) {
    {
        std::lock_guard lock(lock_);
        if (flows == connections_) return;
        connections_ = flows;
        ++generation_;
        ++version_;
    }
    notify();
}

// One reader run of the capture thread: the game's capture opened on the
// adapter of its connections with a filter of their local addresses, the
// run marked ready, then every packet of the game's flows fed to its
// stream, the flows refreshed and the capture's losses checked on the way.
class NpcapSource::Run {
public:
    Run(NpcapSource& source, std::unique_ptr<platform::PcapHandle>& handle, std::stop_token stop, long long epoch)
        : s_(source), handle_(handle), stop_(std::move(stop)), epoch_(epoch) {}

    void operator()() {
        open();
        mark_ready();
        read();
    }

private:
    // The streams of the run, by flow, with their flow ids.
    struct LiveStream {
        std::unique_ptr<TcpStream> stream;
        std::string id;
    };

    // The game's own process, its connections, and a non-blocking capture
    // of them on their adapter.
    void open() {
        if (!s_.system_.capture_library_present()) coded("npcap_windows_only");
        if (!same_name_ignoring_case(s_.image_name_(s_.pid_), GAME_IMAGE_NAME)) coded("game_identity_unverified");
        owned_ = owned_connections(s_.pid_, s_.system_);
        s_.publish(owned_);
        if (owned_.empty()) coded("game_tcp_unavailable");
        std::set<std::uint32_t> locals;
        for (const auto& f : owned_) locals.insert(f.local);

        const auto folder = s_.system_.system_directory();
        if (!folder) coded("system_directory_unavailable");
        std::shared_ptr<platform::PcapLibrary> library;
        try {
            library = s_.system_.load_capture_library(*folder / "Npcap" / "wpcap.dll");
        } catch (const std::system_error&) {
            coded("OSError");
        }
        const std::string chosen = game_adapter(*library, locals);
        handle_ = library->open_live(chosen.c_str(), SNAPLEN, 0, 100, error_);
        if (!handle_) coded("npcap_open_unavailable");
        filter(locals);
    }

    // The adapter that holds one of the game's local addresses.
    std::string game_adapter(platform::PcapLibrary& library, const std::set<std::uint32_t>& locals) {
        platform::PcapDevice* devices = nullptr;
        if (library.findalldevs(&devices, error_) != 0) coded("npcap_devices_unavailable");
        std::string chosen;
        for (auto* d = devices; d && chosen.empty(); d = d->next) {
            for (auto* a = d->addresses; a; a = a->next) {
                const auto address = platform::ipv4_address(a->addr);
                if (address && locals.count(*address)) {
                    chosen = d->name ? d->name : "";
                    break;
                }
            }
        }
        library.freealldevs(devices);
        if (chosen.empty()) coded("game_adapter_unavailable");
        return chosen;
    }

    // The filter of the game's local addresses, non-blocking reads and a
    // link layer the packet reader knows.
    void filter(const std::set<std::uint32_t>& locals) {
        platform::PcapHandle& handle = *handle_;
        std::vector<std::uint32_t> sorted(locals.begin(), locals.end());
        std::sort(sorted.begin(), sorted.end(), [](std::uint32_t a, std::uint32_t b) { return bytes_of(a) < bytes_of(b); });
        const std::string text = capture_filter(sorted, handle.datalink());
        platform::PcapFilter program;
        if (handle.compile(&program, text.c_str(), 1, 0xFFFFFFFFu) != 0) coded("npcap_filter_unavailable");
        const int set = handle.setfilter(&program);
        handle.freecode(&program);
        if (set != 0) coded("npcap_filter_unavailable");
        if (handle.setnonblock(1, error_) != 0) coded("npcap_nonblocking_unavailable");
        link_ = handle.datalink();
        if (link_ != 0 && link_ != 1 && link_ != 12 && link_ != 101) coded("npcap_link_unsupported");
    }

    void mark_ready() {
        {
            std::lock_guard lock(s_.lock_);
            if (stop_.stop_requested()) throw StoppedBeforeReady{};
            s_.reason_ = "ready";
            s_.healthy_ = true;
            s_.set_ready();
            ++s_.version_;
        }
        s_.notify();
    }

    double seconds() const { return std::chrono::duration<double>(s_.clock_.monotonic_now().time_since_epoch()).count(); }

    void refresh() {
        owned_ = owned_connections(s_.pid_, s_.system_);
        s_.publish(owned_);
    }

    void read() {
        while (!stop_.stop_requested()) {
            const double now = seconds();
            check_flows(now);
            platform::PcapHeader* header = nullptr;
            const std::uint8_t* data = nullptr;
            const int rc = handle_->next_ex(&header, &data);
            if (rc == 0) {
                s_.clock_.sleep_for(IDLE_WAIT, stop_);
                continue;
            }
            if (rc < 0) coded("npcap_reader_stopped");
            if (header->captured != header->original || header->captured > static_cast<std::uint32_t>(SNAPLEN)) {
                coded("npcap_truncated_packet");
            }
            take(*header, data, now);
        }
    }

    // Every refresh period the game's flows again (a stream left with a
    // gap too long fails the run; streams of closed flows go); every
    // statistics period the capture's losses.
    void check_flows(double now) {
        if (!last_refresh_ || now - *last_refresh_ >= REFRESH_SECONDS) {
            last_refresh_ = now;
            refresh();
            for (const auto& [flow, live] : streams_) {
                if (live.stream->gap_since && now - *live.stream->gap_since > GAP_LIMIT_SECONDS) coded("tcp_gap");
            }
            std::erase_if(streams_, [&](const auto& entry) { return !owned_.count(entry.first); });
            std::erase_if(handshakes_, [&](const auto& entry) { return !owned_.count(entry.first); });
            if (streams_.size() > FLOW_LIMIT) coded("game_flow_limit");
        }
        if (!last_stats_ || now - *last_stats_ >= STATS_SECONDS) {
            last_stats_ = now;
            platform::PcapStats stats;
            if (handle_->stats(&stats) != 0 || stats.dropped > 0 || stats.interface_dropped > 0) {
                coded("npcap_packet_loss");
            }
        }
    }

    // One captured packet: a segment of one of the game's flows goes to its
    // stream, and the events it completes to the sink or the queue.
    void take(const platform::PcapHeader& header, const std::uint8_t* data, double now) {
        const auto segment = tcp_packet({reinterpret_cast<const char*>(data), header.captured}, link_);
        if (!segment) return;
        if (!owned_.count(segment->flow)) {
            refresh();
            if (!owned_.count(segment->flow)) return;
        }
        auto it = streams_.find(segment->flow);
        const std::uint32_t seq = segment->flags & SYN ? segment->seq + 1 : segment->seq;
        // A connection whose handshake was seen starts after its SYN,
        // whichever of its first data segments arrives first.
        if (segment->flags & SYN && it == streams_.end()) handshakes_[segment->flow] = seq;
        if (segment->payload.empty()) return;
        if (it == streams_.end()) {
            it = streams_.emplace(segment->flow, LiveStream{s_.streams_(), std::to_string(epoch_) + ":" + std::to_string(++serial_)})
                     .first;
            if (streams_.size() > FLOW_LIMIT) coded("game_flow_limit");
            if (const auto start = handshakes_.find(segment->flow); start != handshakes_.end()) {
                it->second.stream->start_at(start->second);
                handshakes_.erase(start);
            }
        }
        LiveStream& live = it->second;
        const double at = static_cast<double>(header.seconds) + static_cast<double>(header.micros) / 1e6;
        const std::size_t before = live.stream->decoder.breaks;
        ServerEvents events = live.stream->feed(seq, segment->payload, now, at);
        const bool reset = live.stream->decoder.breaks != before;
        const ServerEvent reset_event = {{"kind", "stream_reset"}, {"flow", live.id}, {"at", at}};
        for (auto& e : events) stamp_flow(e, live.id);
        if (s_.events_) {
            Provenance provenance;
            provenance.pid = s_.pid_;
            provenance.epoch = epoch_;
            provenance.connection = segment->flow;
            {
                std::lock_guard lock(s_.lock_);
                provenance.generation = s_.generation_;
            }
            if (reset) s_.events_(reset_event, provenance);
            for (const auto& e : events) s_.events_(e, provenance);
            return;
        }
        {
            std::lock_guard lock(s_.queue_lock_);
            const std::size_t adding = events.size() + (reset ? 1 : 0);
            if (s_.queue_->size() + adding > EVENT_QUEUE_CAPACITY) coded("Full");
            for (auto& e : events) s_.queue_->push_back(std::move(e));
            if (reset) s_.queue_->push_back(reset_event);
            s_.queued_.fetch_add(adding, std::memory_order_release);
        }
        if (!events.empty() || reset) s_.queue_filled_.notify_all();
    }

    NpcapSource& s_;
    std::unique_ptr<platform::PcapHandle>& handle_;
    const std::stop_token stop_;
    const long long epoch_;
    char error_[platform::CAPTURE_ERROR_BUFFER_SIZE] = {};
    std::set<Flow> owned_;
    int link_ = 0;
    std::map<Flow, LiveStream> streams_;
    std::map<Flow, std::uint32_t> handshakes_;  // the first sequence number after a SYN, until the stream starts
    long long serial_ = 0;
    std::optional<double> last_refresh_;
    std::optional<double> last_stats_;
};

void NpcapSource::run(std::stop_token stop, long long epoch) {
    base::set_current_thread_name("torvek-passive-state");
    // Closed after the failure is told, before the run reports its end.
    std::unique_ptr<platform::PcapHandle> handle;
    try {
        Run(*this, handle, stop, epoch)();
    } catch (const CodedCaptureError& e) {
        fail(e.what());
    } catch (const PacketStreamError& e) {
        fail(e.what());
    } catch (const StoppedBeforeReady&) {
    } catch (const std::system_error&) {
        fail("OSError");
    } catch (...) {
        fail("passive_capture_failed");
    }
    handle.reset();
    {
        std::lock_guard lock(lock_);
        healthy_ = false;
        set_ready();
        ++version_;
    }
    notify();
    std::lock_guard lock(lock_);
    alive_ = false;
    ready_changed_.notify_all();
}

}  // namespace mini_torvek
