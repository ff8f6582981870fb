#include "mini_torvek/controller/identity_actions.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/thread_name.hpp"
#include "mini_torvek/controller/controller_gate.hpp"
#include "mini_torvek/controller/web_controller.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/core/paths.hpp"
#include "mini_torvek/gameio/acquisition_reader.hpp"
#include "mini_torvek/memory/character_ids.hpp"
#include "mini_torvek/memory/character_memory.hpp"
#include "mini_torvek/memory/quest_readonly_helper.hpp"

namespace mini_torvek {
using nlohmann::json;
using detail::refuse;

namespace {

constexpr std::string_view MSG_IDENTIFY_FORMAT = "관리자 아이디 확인 형식 오류";
constexpr std::string_view MSG_IDENTIFY_UPDATING = "프로그램 갱신/종료 중입니다.";
constexpr std::string_view MSG_IDENTIFY_RUNNING = "아이디 확인이 진행 중입니다.";
constexpr std::string_view MSG_IDENTIFY_ONE_CLIENT = "접속 중인 게임 클라이언트 하나가 필요합니다.";
constexpr std::string_view MSG_IDENTIFY_CANCELLED = "캐릭터 확인을 취소했습니다.";
constexpr std::string_view MSG_IDENTIFY_NO_COLLECTOR = "캐릭터 수집기의 접속 정보가 준비된 뒤 확인해 주세요.";
constexpr std::string_view IDENTIFY_LOOKUP_NOTE = "아이디·이름 내부정보 확인 중 · 게임 입력 없음";
constexpr const char* IDENTIFY_THREAD = "mini-character-readonly";

json idle_record() { return {{"busy", false}, {"error", ""}, {"identity", nullptr}}; }

// The decimal id the identity status names as the player's own, when it
// names one in its wire form and no attribution is pending.
json expected_id(const json& status) {
    if (!status.is_object()) return nullptr;
    const auto self = status.find("self_character_id");
    if (self == status.end() || self->is_null()) return nullptr;
    if (status.value("self_character_id_encoding", json()) != "little_endian_hex") return nullptr;
    if (status.value("attribution_pending", json()) == true) return nullptr;
    return wire_to_decimal(*self);
}

// The current identity in its decimal form, or nothing.
std::optional<json> decimal_identity(const json& status) {
    if (!status.is_object() || !status.contains("identity")) return std::nullopt;
    try {
        return quest_identity(status["identity"]);
    } catch (const std::exception&) {
        return std::nullopt;  // an id that does not convert names no character
    }
}

}  // namespace

struct IdentityActions::Slot {
    std::mutex mutex;  // guards every member below; held only briefly, never while calling out
    json record = idle_record();
    bool alive = false;  // a read runs (set at its start, cleared as the thread's last act)
    std::stop_source stop;
    std::thread thread;  // joined by the next start or by end_identification
    // The in-process reader, made at first use and kept; used by the read's
    // thread only, one read at a time.
    std::unique_ptr<CharacterMemoryReader> reader;
};

IdentityActions::IdentityActions(Links links) : links_(std::move(links)), slot_(std::make_unique<Slot>()) {}

IdentityActions::~IdentityActions() { end(); }

const ActionTableOf<IdentityActions>& IdentityActions::table() {
    static const ActionTableOf<IdentityActions> rows = {
        {"acquisition_identify_fast", &IdentityActions::acquisition_identify_fast},
        {"character_identify", &IdentityActions::character_identify},
    };
    return rows;
}

json IdentityActions::collector_status() {
    if (const std::shared_ptr<AcquisitionCollector> collector = links_.collector()) {
        try {
            return with_character_lookup(collector->identity_status());
        } catch (const std::exception&) {
            // A collector that cannot answer counts as none.
        }
    }
    return with_character_lookup({{"status", "unavailable"},
                                  {"reason", std::string(IDENTITY_COLLECTOR_WAITING)},
                                  {"identity", nullptr},
                                  {"pending", false},
                                  {"send_in_flight", false},
                                  {"manual_requested", false},
                                  {"auto_attempted", false}});
}

json IdentityActions::with_character_lookup(json status) const {
    Slot& id = *slot_;
    std::lock_guard guard(id.mutex);
    if (id.alive) {
        status["pending"] = true;
        status["internal_lookup"] = true;
        status["message"] = std::string(IDENTIFY_LOOKUP_NOTE);
        return status;
    }
    const json& error = id.record["error"];
    if (error.is_string() && !error.get<std::string>().empty() && !decimal_identity(status)) status["message"] = error;
    return status;
}

json IdentityActions::character_identity_status() {
    json record;
    {
        std::lock_guard guard(slot_->mutex);
        record = slot_->record;
    }
    if (const auto identity = decimal_identity(links_.identity_status())) {
        record["identity"] = *identity;
        record["error"] = "";
    }
    return record;
}

json IdentityActions::character_identify(const json& p) {
    if (!p.is_object() || p.size() > 1 || (!p.empty() && (!p.contains("elevated") || !p["elevated"].is_boolean()))) {
        refuse(MSG_IDENTIFY_FORMAT);
    }
    const bool elevated = p.value("elevated", false);
    Slot& id = *slot_;
    {
        std::lock_guard lock(links_.gate.lock());
        if (links_.gate.closing() || links_.gate.updating() || links_.gate.resetting()) refuse(MSG_IDENTIFY_UPDATING);
        std::thread ended;
        {
            std::lock_guard guard(id.mutex);
            if (id.alive) refuse(MSG_IDENTIFY_RUNNING);
            ended = std::move(id.thread);
        }
        // A thread that is no longer alive has done its last step.
        if (ended.joinable()) ended.join();
        const json boundary = links_.identity_status();
        const json client = links_.client_status();
        const json pid = client.value("pid", json());
        if (client.value("process_count", json()) != 1 || !pid.is_number_integer() || pid.get<long long>() <= 0 ||
            pid.get<long long>() > 0xffffffffLL) {
            refuse(MSG_IDENTIFY_ONE_CLIENT);
        }
        std::stop_source stop;
        {
            std::lock_guard guard(id.mutex);
            id.stop = stop;
            id.alive = true;
            id.record = {{"busy", true}, {"error", ""}, {"identity", nullptr}};
        }
        try {
            std::thread thread([this, pid = static_cast<std::uint32_t>(pid.get<long long>()), elevated, boundary,
                                token = stop.get_token()] { identify_character(pid, elevated, boundary, token); });
            std::lock_guard guard(id.mutex);
            id.thread = std::move(thread);
        } catch (const std::system_error& ex) {
            std::lock_guard guard(id.mutex);
            id.alive = false;
            id.record = {{"busy", false}, {"error", ex.what()}, {"identity", nullptr}};
            throw;
        }
    }
    return character_identity_status();
}

void IdentityActions::identify_character(std::uint32_t pid, bool elevated, const json& boundary, std::stop_token stop) {
    base::set_current_thread_name(IDENTIFY_THREAD);
    Slot& id = *slot_;
    const auto started = std::chrono::steady_clock::now();
    json record;
    try {
        const json expected = expected_id(boundary);
        const auto progress = [](const std::string&) {};
        json read;
        if (links_.reader) {
            read = links_.reader(pid, elevated, expected, stop, progress);
        } else if (elevated) {
            read = elevated_read(pid, runtime_dir(links_.data_root), stop, progress, "identity",
                                 expected.is_null() ? nullptr : &expected);
        } else {
            if (!id.reader) id.reader = std::make_unique<CharacterMemoryReader>();
            read = id.reader->read(pid, expected.is_null() ? nullptr : &expected, stop, progress);
        }
        {
            std::lock_guard lock(links_.gate.lock());
            if (stop.stop_requested() || links_.gate.closing() || links_.gate.updating()) {
                throw MiniError(MSG_IDENTIFY_CANCELLED);
            }
        }
        // The collector is set once while the controller is built.
        const std::shared_ptr<AcquisitionCollector> collector = links_.collector();
        if (!collector) throw MiniError(MSG_IDENTIFY_NO_COLLECTOR);
        const json answer = collector->accept_client_identity(read, boundary);
        links_.journal_identity(read.value("identity", json()));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        record = {{"busy", false}, {"error", ""}, {"identity", answer.value("identity", json())}, {"seconds", seconds}};
    } catch (const std::exception& ex) {
        record = {{"busy", false}, {"error", ex.what()}, {"identity", nullptr}};
    }
    std::lock_guard guard(id.mutex);
    id.record = std::move(record);
    id.alive = false;
}

json IdentityActions::acquisition_identify_fast(const json& p) {
    const json started = character_identify(p);
    return {{"settings", links_.identity_settings()}, {"status", links_.identity_status()}, {"character_identity", started}};
}

void IdentityActions::cancel() {
    std::lock_guard guard(slot_->mutex);
    slot_->stop.request_stop();
}

void IdentityActions::end() {
    std::thread thread;
    {
        std::lock_guard guard(slot_->mutex);
        slot_->stop.request_stop();
        thread = std::move(slot_->thread);
    }
    if (thread.joinable()) thread.join();
}

}  // namespace mini_torvek
