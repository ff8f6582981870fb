#include "mini_torvek/gameio/dungeon_packets.hpp"
#include "mini_torvek/gameio/server_event.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/json_access.hpp"
#include "mini_torvek/core/client_build.hpp"
#include "mini_torvek/core/paths.hpp"
#include "platform/process.hpp"

namespace mini_torvek {

namespace {

constexpr std::uint32_t SERVER_CHANGE = 20191;
constexpr std::uint32_t REGION = 20334;
constexpr std::uint32_t CURRENT_ABYSS = 160003;
constexpr std::uint32_t CURRENT_VANGUARD = 160317;
constexpr std::uint32_t CURRENT_DUNGEON = 160505;
constexpr std::uint32_t CURRENT_HUNT = 160311;
constexpr std::uint32_t STATE_DUNGEON = 160506;
constexpr std::uint32_t RESULT_ABYSS = 160006;
constexpr std::uint32_t RESULT_VANGUARD = 160319;
constexpr std::uint32_t RESULT_DUNGEON = 160512;
constexpr std::uint32_t RESULT_HUNT = 160321;
constexpr std::uint32_t UNUSED_ENTRY = 160371;

constexpr std::array<std::string_view, 5> RESTART_REASONS = {"game_tcp_unavailable", "tcp_gap", "tcp_overlap_conflict",
                                                              "npcap_packet_loss", "npcap_reader_stopped"};
constexpr std::array<std::string_view, 5> COMPLETED_STATES = {"Completed", "Complete", "Result", "Cleared", "Finished"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view value) {
    return std::find(set.begin(), set.end(), value) != set.end();
}

std::string family_of(const std::string& module) {
    if (module == "deep" || module == "dungeon") return "dungeon";
    if (module == "abyss" || module == "vanguard" || module == "hunt") return module;
    throw std::invalid_argument("unknown dungeon module: " + module);
}

}  // namespace

namespace dungeon_packets {

const std::set<std::uint32_t> BODY_OPCODES = {SERVER_CHANGE,   REGION,         CURRENT_ABYSS,  CURRENT_VANGUARD,
                                              CURRENT_DUNGEON, CURRENT_HUNT,   STATE_DUNGEON,  RESULT_ABYSS,
                                              RESULT_VANGUARD, RESULT_DUNGEON, RESULT_HUNT,    UNUSED_ENTRY};

bool decode(std::uint32_t opcode, std::optional<std::string_view> body, ServerEvent& event) {
    if (!body) return false;
    const std::string_view b = *body;
    switch (opcode) {
        case SERVER_CHANGE:
            event = {{"kind", "server_change"}};
            return true;
        case REGION:
            if (b.size() < 14) return false;
            event = {{"kind", "region"},
                     {"sheet", body_le(b, 0, 4)},
                     {"instance", body_le(b, 4, 8)},
                     {"server", static_cast<std::int16_t>(body_le(b, 12, 2))}};
            return true;
        case CURRENT_ABYSS:
        case CURRENT_VANGUARD:
        case CURRENT_DUNGEON: {
            if (b.size() != 4) return false;
            const char* family = opcode == CURRENT_ABYSS ? "abyss" : opcode == CURRENT_VANGUARD ? "vanguard" : "dungeon";
            event = {{"kind", "current"}, {"family", family}, {"sheet", body_le(b, 0, 4)}};
            return true;
        }
        case CURRENT_HUNT: {
            if (b.size() != 12) return false;
            const auto state = body_le(b, 8, 4);
            if (state > 2) return false;
            event = {{"kind", "current"}, {"family", "hunt"}, {"sheet", state == 1 ? body_le(b, 0, 4) : 0}};
            return true;
        }
        case STATE_DUNGEON: {
            if (b.size() != 4) return false;
            const auto state = body_le(b, 0, 4);
            if (state > 3) return false;
            event = {{"kind", "state"}, {"family", "dungeon"}, {"state", state}};
            return true;
        }
        case RESULT_ABYSS:
        case RESULT_DUNGEON:
        case RESULT_VANGUARD:
        case RESULT_HUNT: {
            const bool hunt = opcode == RESULT_HUNT;
            const bool vanguard = opcode == RESULT_VANGUARD;
            const std::size_t minimum = hunt ? 9 : vanguard ? 16 : 17;
            if (b.size() < minimum || body_le(b, 0, 4) == 0) return false;
            if (!hunt && static_cast<std::int64_t>(body_le(b, 4, 8)) < 0) return false;
            if (hunt && static_cast<std::uint8_t>(b[4]) > 3) return false;
            if (!hunt && !vanguard && static_cast<std::uint8_t>(b[12]) > 3) return false;
            const char* family = hunt ? "hunt" : vanguard ? "vanguard" : opcode == RESULT_ABYSS ? "abyss" : "dungeon";
            event = {{"kind", "result"}, {"family", family}, {"sheet", body_le(b, 0, 4)}};
            return true;
        }
        default:
            return false;
    }
}

std::unique_ptr<TcpStream> stream() { return std::make_unique<TcpStream>(decode, BODY_OPCODES); }

ClientPins shipped_pins() { return {PINNED_GAME_ASSEMBLY_SHA256, PINNED_METADATA_SHA256}; }

bool client_profile(std::uint32_t pid, const ClientPins& pins, const ImagePathReader& image_path,
                    const FileDigest& digest) {
    const std::string image = image_path(pid);
    if (image.empty()) throw std::runtime_error("game image path unreadable");
    // The image path uses the client's own separators; its folder holds the files.
    std::string folder = image;
    const auto cut = folder.find_last_of("\\/");
    folder = cut == std::string::npos ? std::string() : folder.substr(0, cut);
    const std::filesystem::path root(folder);
    const std::string assembly = digest(root / "GameAssembly.dll");
    const std::string metadata =
        digest(root / "MabinogiMobile_Data" / "il2cpp_data" / "Metadata" / "global-metadata.dat");
    return assembly == pins.assembly && metadata == pins.metadata;
}

bool client_profile(std::uint32_t pid) {
    return client_profile(pid, shipped_pins(), platform::process_image_path,
                          [](const std::filesystem::path& file) { return base::file_sha256(file); });
}

}  // namespace dungeon_packets

// ---- DungeonEvidence ------------------------------------------------------------------

DungeonEvidence::DungeonEvidence(std::string family_in, std::optional<std::uint32_t> sheet,
                                 std::optional<std::uint32_t> channel, double after_in)
    : family(std::move(family_in)), expected_sheet(sheet), expected_channel(channel), after(after_in) {}

void DungeonEvidence::invalidate() {
    current.reset();
    phase.reset();
    region.reset();
    channel_flow.reset();
}

void DungeonEvidence::start_run(std::uint32_t sheet, const std::string& flow, double at) {
    ++serial;
    current = Run{sheet, flow, serial, at};
    last_at = at;
    phase = "InProgress";
}

void DungeonEvidence::arm(double at) {
    after = at;
    last_at = at;
    current.reset();
    phase.reset();
    std::erase_if(reset_after, [&](const auto& entry) { return entry.second <= at; });
}

void DungeonEvidence::accept(const ServerEvent& server_event) {
    const nlohmann::json& event = server_event;
    const auto* at_value = base::find_member(event, "at");
    const std::string flow = base::text_member(event, "flow");
    if (!at_value || !at_value->is_number() || flow.empty()) return;
    const double at = at_value->get<double>();
    double floor = after;
    if (auto reset = reset_after.find(flow); reset != reset_after.end()) floor = std::max(floor, reset->second);
    if (at <= floor) return;
    const std::string kind = base::text_member(event, "kind");
    auto number = [&](const char* key) -> std::uint64_t {
        const auto* v = base::find_member(event, key);
        return v && base::is_integer(*v) ? v->get<std::uint64_t>() : 0;
    };
    if (kind == "stream_reset") {
        reset_after[flow] = at;
        if ((current && current->flow == flow) || channel_flow == flow) invalidate();
        return;
    }
    if (kind == "server_change") {
        invalidate();
        after = std::max(after, at);
        return;
    }
    if (kind == "region") {
        const Region r{static_cast<std::uint32_t>(number("sheet")), number("instance"),
                       static_cast<std::int16_t>(base::integer_value(event.value("server", nlohmann::json(0))).value_or(0))};
        if (region != r || channel_flow != flow) {
            current.reset();
            phase.reset();
        }
        region = r;
        channel_flow = flow;
        last_at = at;
        if (!current && expected_sheet && expected_channel && r.sheet == *expected_channel) {
            start_run(*expected_sheet, flow, at);
        }
        return;
    }
    if (base::text_member(event, "family") != family) return;
    if (current && current->flow != flow) return;
    if (current && last_at && at < *last_at) return;
    if (kind == "current") {
        if (channel_flow && *channel_flow != flow) return;
        if (expected_channel && region && region->sheet != *expected_channel) return;
        const auto sheet = static_cast<std::uint32_t>(number("sheet"));
        if (sheet == 0 || (expected_sheet && sheet != *expected_sheet)) {
            current.reset();
            phase.reset();
            return;
        }
        if (current && current->sheet == sheet && current->flow == flow) return;
        start_run(sheet, flow, at);
        return;
    }
    if (!current || current->flow != flow) return;
    if (kind == "result") {
        if (number("sheet") == current->sheet) {
            phase = "Result";
            last_at = at;
        }
        return;
    }
    if (kind == "state" && family == "dungeon") {
        const auto state = number("state");
        last_at = at;
        if (state == 0) {
            current.reset();
            phase.reset();
        } else if (state == 3) {
            phase = "Result";
        } else if (phase != "Result") {
            phase = state == 1 ? "Entering" : "InProgress";
        }
    }
}

DungeonEvidence destination_evidence(const std::string& module, const nlohmann::json& destination, double after,
                                     const std::filesystem::path& resources) {
    const std::string family = family_of(module);
    std::optional<std::uint32_t> sheet;
    std::optional<std::uint32_t> channel;
    if (module == "abyss" || module == "vanguard") {
        const nlohmann::json rows = base::read_json_file_strict(resources / DUNGEON_PACKET_SOURCE_FILE);
        auto take = [&](const nlohmann::json& row) {
            sheet = static_cast<std::uint32_t>(row.at("id").get<std::uint64_t>());
            channel = static_cast<std::uint32_t>(row.at("channel").get<std::uint64_t>());
        };
        if (module == "vanguard") {
            take(rows.at("vanguard"));
        } else {
            for (const auto& row : rows.at("abyss")) {
                auto same = [&](const char* key) {
                    const nlohmann::json* wanted = base::find_member(destination, key);
                    return wanted && row.at(key) == *wanted;
                };
                if (same("name") && same("difficulty") && same("party")) {
                    take(row);
                    break;
                }
            }
        }
    }
    return DungeonEvidence(family, sheet, channel, after);
}

DungeonEvidence destination_evidence(const std::string& module, const nlohmann::json& destination, double after) {
    return destination_evidence(module, destination, after, resource_dir());
}

// ---- DungeonMonitor -------------------------------------------------------------------

namespace {

double wall_seconds(base::Clock& clock) {
    return std::chrono::duration<double>(clock.utc_now().time_since_epoch()).count();
}

DungeonMonitorOptions with_defaults(DungeonMonitorOptions o) {
    if (!o.clock) o.clock = &base::system_clock();
    if (!o.profile_check) o.profile_check = [](std::uint32_t pid) { return dungeon_packets::client_profile(pid); };
    if (!o.source_factory) {
        o.source_factory = [](std::uint32_t pid, StreamFactory streams, EventSink events, StateSink states) {
            return std::make_shared<NpcapSource>(pid, std::move(streams), std::move(events), std::move(states));
        };
    }
    if (!o.resources) o.resources = resource_dir();
    return o;
}

}  // namespace

DungeonMonitor::DungeonMonitor(DungeonService& service, const std::string& module, const nlohmann::json& destination,
                               DungeonMonitorOptions options)
    : service_(service),
      options_(with_defaults(std::move(options))),
      clock_(*options_.clock),
      owner_(service.dungeon_owner()),
      evidence_(destination_evidence(module, destination, wall_seconds(clock_), *options_.resources)) {
    try {
        if (!options_.profile_check(owner_.pid)) {
            reason_ = "client_protocol_revision_changed";
            return;
        }
        std::shared_ptr<CaptureSource> source = options_.source_factory(
            owner_.pid, [] { return dungeon_packets::stream(); },
            [this](const ServerEvent& e, const Provenance& p) { on_event(e, p); },
            [this](const CaptureSnapshot& s) { on_state(s); });
        {
            std::lock_guard lock(lock_);
            source_ = source;
            reason_ = "starting";
        }
        source->start();
    } catch (const std::exception&) {
        std::shared_ptr<CaptureSource> source;
        {
            std::lock_guard lock(lock_);
            reason_ = "passive_capture_unavailable";
            available_ = false;
            source = std::move(source_);
        }
        if (source) source->close();
    }
}

DungeonMonitor::~DungeonMonitor() {
    close();
    // The source's last state may still arrive; it must find this monitor whole.
    std::shared_ptr<CaptureSource> source;
    {
        std::lock_guard lock(lock_);
        source = std::move(source_);
    }
    source.reset();
}

double DungeonMonitor::now() { return wall_seconds(clock_); }

std::string DungeonMonitor::reason() {
    std::lock_guard lock(lock_);
    return reason_;
}

bool DungeonMonitor::available() {
    std::lock_guard lock(lock_);
    return available_;
}

void DungeonMonitor::on_state(const CaptureSnapshot& snapshot) {
    std::lock_guard lock(lock_);
    if (closed_) return;
    const bool restarted = kept_ && kept_->epoch != snapshot.epoch;
    const bool lost = connection_ && !snapshot.connections.count(*connection_);
    if (restarted || !snapshot.healthy || lost) {
        evidence_.invalidate();
        connection_.reset();
    }
    kept_ = snapshot;
    available_ = snapshot.healthy && snapshot.pid == owner_.pid;
    reason_ = snapshot.reason;
}

void DungeonMonitor::on_event(const ServerEvent& event, const Provenance& provenance) {
    std::lock_guard lock(lock_);
    if (closed_ || !available_ || !kept_ || provenance.pid != owner_.pid || provenance.epoch != kept_->epoch ||
        provenance.generation != kept_->generation || !kept_->connections.count(provenance.connection)) {
        return;
    }
    evidence_.accept(event);
    if (evidence_.current && evidence_.current->flow == base::text_member<nlohmann::json>(event, "flow")) {
        connection_ = provenance.connection;
    }
}

void DungeonMonitor::arm() {
    const DungeonOwner current = service_.dungeon_owner();
    std::lock_guard lock(lock_);
    if (closed_ || current != owner_) return;
    evidence_.arm(now());
    connection_.reset();
    restart_pending_ = source_ && contains(RESTART_REASONS, reason_);
}

nlohmann::json DungeonMonitor::augment(const nlohmann::json& activity) {
    const DungeonOwner current = service_.dungeon_owner();
    const bool same_owner = current == owner_;
    std::shared_ptr<CaptureSource> restart;
    {
        std::lock_guard lock(lock_);
        if (restart_pending_ && !closed_ && same_owner) restart = source_;
        restart_pending_ = false;
    }
    if (restart) {
        bool restarted = false;
        try {
            restarted = restart->restart();
        } catch (const std::exception&) {
            restarted = false;
        }
        if (!restarted) {
            std::lock_guard lock(lock_);
            available_ = false;
            reason_ = "passive_capture_unavailable";
            evidence_.invalidate();
        }
    }
    std::optional<std::string> phase;
    std::string reason;
    long long serial = 0;
    std::optional<std::string> line;
    {
        std::lock_guard lock(lock_);
        if (!same_owner) {
            evidence_.invalidate();
            reason = "run_or_window_changed";
        } else {
            if (available_ && !closed_) phase = evidence_.phase;
            reason = reason_;
        }
        serial = evidence_.serial;
        const std::string report = phase ? "phase:" + *phase : "reason:" + reason;
        if (report != reported_) {
            reported_ = report;
            line = phase ? "던전 Npcap · " + *phase : std::string(MSG_DUNGEON_NO_EVIDENCE);
        }
    }
    if (line) service_.dungeon_status(*line);
    nlohmann::json out = activity;
    if (!out.is_object()) return out;
    out["DungeonPacket"] = {{"state", phase ? nlohmann::json(*phase) : nlohmann::json(nullptr)},
                            {"reason", reason},
                            {"source", "Npcap"},
                            {"content_session", phase ? nlohmann::json(serial) : nlohmann::json(nullptr)}};
    if (phase) {
        const nlohmann::json* dungeon = base::find_member(activity, "Dungeon");
        const nlohmann::json* tool_state = dungeon ? base::find_member(*dungeon, "State") : nullptr;
        if (tool_state) out["DungeonCLIState"] = *tool_state;
        const bool completed = tool_state && tool_state->is_string() &&
                               contains(COMPLETED_STATES, tool_state->get_ref<const std::string&>());
        if (!completed || *phase == "Result") {
            if (!out["Dungeon"].is_object()) out["Dungeon"] = nlohmann::json::object();
            out["Dungeon"]["State"] = *phase;
        }
    }
    return out;
}

void DungeonMonitor::retarget(const std::string& module, const nlohmann::json& destination) {
    DungeonEvidence fresh = destination_evidence(module, destination, now(), *options_.resources);
    std::lock_guard lock(lock_);
    evidence_ = std::move(fresh);
    connection_.reset();
    reported_.reset();
}

void DungeonMonitor::close() {
    std::shared_ptr<CaptureSource> source;
    {
        std::lock_guard lock(lock_);
        if (closed_) return;
        closed_ = true;
        restart_pending_ = false;
        available_ = false;
        evidence_.invalidate();
        source = source_;
    }
    if (source) source->close();
}

// ---- the service's entry points ---------------------------------------------------------

namespace dungeon_evidence {

bool completed_state(std::string_view state) { return contains(COMPLETED_STATES, state); }

void begin(DungeonService& service, const std::string& module, const nlohmann::json& destination,
           DungeonMonitorOptions options) {
    try {
        service.dungeon_monitor() = std::make_shared<DungeonMonitor>(service, module, destination, std::move(options));
    } catch (const std::exception&) {
        service.dungeon_monitor().reset();
        service.dungeon_status(std::string(MSG_DUNGEON_NO_EVIDENCE));
    }
}

void retarget(DungeonService& service, const std::string& module, const nlohmann::json& destination) {
    if (auto monitor = service.dungeon_monitor()) monitor->retarget(module, destination);
}

void arm(DungeonService& service) {
    if (auto monitor = service.dungeon_monitor()) monitor->arm();
}

nlohmann::json augment(DungeonService& service, const nlohmann::json& activity) {
    if (auto monitor = service.dungeon_monitor()) return monitor->augment(activity);
    return activity;
}

}  // namespace dungeon_evidence

}  // namespace mini_torvek
