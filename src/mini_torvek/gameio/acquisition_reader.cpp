#include "mini_torvek/gameio/acquisition_reader.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "base/clock.hpp"
#include "base/digest.hpp"
#include "base/text/unicode_text.hpp"
#include "base/thread_name.hpp"
#include "base/utf8.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/gameio/acquisition.hpp"
#include "mini_torvek/gameio/chat_identity.hpp"
#include "mini_torvek/gameio/connector.hpp"
#include "mini_torvek/gameio/server_event.hpp"
#include "mini_torvek/coords/coordinates.hpp"
#include "mini_torvek/core/rule_values.hpp"
#include "mini_torvek/observe/game_frame.hpp"
#include "mini_torvek/observe/ocr_runtime.hpp"

namespace mini_torvek {

using json = nlohmann::json;
using namespace std::chrono_literals;

// ---- the default reader ----

namespace {

// The HUD name crop is enlarged to this size before the OCR run.
constexpr int CHARACTER_CROP_WIDTH = 526;
constexpr int CHARACTER_CROP_HEIGHT = 99;
constexpr double CHARACTER_TITLE_SCORE = 0.85;
constexpr double CHARACTER_NAME_SCORE = 0.9;
constexpr std::size_t CHARACTER_NAME_MAX = 24;

std::string character_without_spaces(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') out += c;
    }
    return out;
}

bool character_name_text(const std::string& text) {
    const auto cps = base::decode_utf8(text);
    if (!cps || cps->empty() || cps->size() > CHARACTER_NAME_MAX) return false;
    return std::all_of(cps->begin(), cps->end(), [](char32_t c) {
        return (c >= U'가' && c <= U'힣') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') ||
               (c >= U'0' && c <= U'9');
    });
}

double character_line_middle(const OcrQuad& box) {
    return (box[0][1] + box[1][1] + box[2][1] + box[3][1]) / 4.0;
}

}  // namespace

std::optional<std::string> hud_character_name(const OcrResult& read, const std::string& title) {
    const std::string wanted = character_without_spaces(title);
    if (wanted.empty() || read.boxes.size() != read.txts.size() || read.scores.size() != read.txts.size()) {
        return std::nullopt;
    }
    std::optional<std::size_t> title_line;
    for (std::size_t i = 0; i < read.txts.size(); ++i) {
        if (read.scores[i] < CHARACTER_TITLE_SCORE || character_without_spaces(read.txts[i]) != wanted) continue;
        if (title_line) return std::nullopt;  // the title must be unambiguous
        title_line = i;
    }
    if (!title_line) return std::nullopt;
    const double title_middle = character_line_middle(read.boxes[*title_line]);
    std::optional<std::string> name;
    for (std::size_t i = 0; i < read.txts.size(); ++i) {
        if (i == *title_line || character_line_middle(read.boxes[i]) <= title_middle) continue;
        const std::string text = base::trim(read.txts[i]);
        if (read.scores[i] < CHARACTER_NAME_SCORE || !character_name_text(text)) continue;
        if (name) return std::nullopt;
        name = text;
    }
    return name;
}

CharacterReader::CharacterReader(GameWindowAccess game, std::shared_ptr<OcrEngine> ocr)
    : game_(std::move(game)), ocr_(std::move(ocr)) {}

CharacterReader::~CharacterReader() = default;

std::optional<std::string> CharacterReader::hud_name(const std::string& title) {
    const GameFrame frame = game_.capture();
    const RuleValue geometry = execution_rules::geometry("acquisition.character");
    const char* entry = coordinates::is_half_window(frame.width(), frame.height()) ? "half" : "wide";
    const json region = geometry->is_object() && geometry->contains(entry) ? (*geometry)[entry] : json();
    if (!region.is_array() || region.size() != 4 ||
        !std::all_of(region.begin(), region.end(), [](const json& v) { return v.is_number(); })) {
        throw ExecutionRuleError(std::string(MSG_NO_GEOMETRY) + "coordinates.acquisition.character." + entry);
    }
    const int w = frame.width(), h = frame.height();
    const auto at = [](double f, int size) { return std::clamp(static_cast<int>(std::lround(f * size)), 0, size); };
    const int left = at(region[0].get<double>(), w), top = at(region[1].get<double>(), h);
    const int right = at(region[2].get<double>(), w), bottom = at(region[3].get<double>(), h);
    if (right <= left || bottom <= top) return std::nullopt;
    cv::Mat crop;
    cv::cvtColor(frame.image()(cv::Rect(left, top, right - left, bottom - top)), crop, cv::COLOR_RGB2BGR);
    cv::Mat enlarged;
    cv::resize(crop, enlarged, cv::Size(CHARACTER_CROP_WIDTH, CHARACTER_CROP_HEIGHT), 0, 0, cv::INTER_CUBIC);
    std::lock_guard lock(ocr_mutex_);
    if (!ocr_) ocr_ = std::make_shared<MiniOcrEngine>(default_ocr_model_folder());
    const OcrResultPtr read = ocr_->run_crop(
        enlarged, OcrCropOrigin{static_cast<double>(left), static_cast<double>(top),
                                static_cast<double>(CHARACTER_CROP_WIDTH) / (right - left)});
    return read ? hud_character_name(*read, title) : std::nullopt;
}

std::optional<bool> CharacterReader::client_alive(const GameToken& token) { return game_.alive(token.pid); }

GameToken CharacterReader::locate() { return game_.locate(); }

GameToken CharacterReader::target_token() {
    const GameToken token = locate();
    std::lock_guard lock(mutex_);
    window_ = token;
    return token;
}

std::optional<GameToken> CharacterReader::window_token() {
    std::lock_guard lock(mutex_);
    return window_;
}

void CharacterReader::clear_window_token() {
    std::lock_guard lock(mutex_);
    window_.reset();
}

// ---- collector ----

namespace {

constexpr double COLLECTOR_SAMPLE_DELAY = 1.0;
constexpr double COLLECTOR_FAILURE_DELAY_MIN = 2.0;
constexpr double COLLECTOR_FAILURE_DELAY_MAX = 15.0;
constexpr double COLLECTOR_INFO_RETRY_SECONDS = 5.0;
constexpr double COLLECTOR_RECOVERY_SECONDS = 15.0;
constexpr double COLLECTOR_IDENTITY_RETRY_SECONDS = 1.0;
constexpr auto COLLECTOR_SHUTDOWN_WAIT = 3s;
constexpr std::size_t COLLECTOR_NOTE_FAILURE_CHARS = 240;

constexpr std::string_view COLLECTOR_UNAVAILABLE_AFTER_FAILURE = "재고 조회 실패 · 현재 수량 표시 보류";
constexpr std::string_view COLLECTOR_UNAVAILABLE_AT_STOP = "수집 중단 요청 · 현재 재고 표시 보류";
constexpr std::string_view COLLECTOR_GAP_PROCESS_CHANGED = "조회 중 게임 프로세스 변경 · 새 가방 기준 확인";
constexpr std::string_view COLLECTOR_CROSSING_STATUS = "지역/연결 이동 중 · 현재 재고 표시 · 다음 안정 표본에서 가방 연결 확인";
constexpr std::string_view COLLECTOR_WAITING_FOR_ECHO = "(힐끔) 채팅 패킷으로 캐릭터 확인 대기";
constexpr std::string_view COLLECTOR_NO_RESOLVER_REASON = "게임 연결 확인 대기";
constexpr std::string_view COLLECTOR_GAP_CHARACTER_CHANGED = "조회 중 캐릭터 변경 · 새 가방 기준 확인";

const std::map<std::string, std::string>& collector_reason_messages() {
    static const std::map<std::string, std::string> messages = {
        {"capture_starting", "패킷 수신 준비 중 · 가방 수집은 계속합니다."},
        {"capture_unavailable", "Npcap 수신 연결 확인 필요 · 가방 수집은 계속합니다."},
        {"game_connection_missing", "게임 접속 대기 · 채팅은 보내지 않습니다."},
        {"multiple_connections", "게임 연결 전환 중 · 본인 연결이 정해지면 이어서 확인합니다."},
        {"echo_timeout", "확인 채팅 응답을 받지 못했습니다. 자동 재전송하지 않습니다."},
        {"send_rejected", "확인 채팅 전송이 완료되지 않았습니다. 자동 재전송하지 않습니다."},
        {"conflicting_echo", "서로 다른 발신자 응답으로 확인 보류 · 다시 확인해 주세요."},
    };
    return messages;
}

double collector_seconds(base::MonoTime t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

base::Duration collector_duration_of(double s) {
    return std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(s));
}

bool collector_flag(const json& record, const char* key) {
    return record.is_object() && record.contains(key) && record[key].is_boolean() && record[key].get<bool>();
}

json collector_member(const json& record, const char* key) {
    return record.is_object() && record.contains(key) ? record[key] : json();
}

}  // namespace

struct AcquisitionCollector::Impl : std::enable_shared_from_this<Impl> {
    std::shared_ptr<AcquisitionTracker> tracker;
    std::shared_ptr<Connector> connector;
    std::shared_ptr<CharacterReader> reader;
    base::Clock& clock;
    IdentityFactory factory;
    IdentitySender sender;
    std::function<bool()> input_ready;
    std::function<IdentityOptions()> identity_options;

    std::atomic<bool> stopping{false};
    std::jthread thread;
    std::mutex ended_mutex;  // guards ended
    std::condition_variable ended_changed;
    bool ended = false;

    // Sampling thread only.
    std::optional<GameToken> window_token, process_token;
    std::optional<std::string> realm;
    json confirmed = nullptr;
    std::optional<json> info;
    double info_retry = 0;
    std::optional<std::string> seen_scope;
    std::optional<long long> seen_transport, seen_owner;
    bool transition_pending = false;
    const std::string unidentified_scope = "collector:" + base::random_hex(32);
    std::string process_session = base::random_hex(32);
    double recovery_time = 0;

    // The identity lock: everything below. Nothing done while holding it
    // takes it again (a plain mutex).
    std::mutex identity_lock;
    std::shared_ptr<ChatIdentityResolver> resolver;
    std::optional<std::uint32_t> resolver_pid;
    bool manual_requested = false;
    bool automatic_attempted = false;
    long long settings_generation = 0;
    std::string send_note;
    bool identity_thread_alive = false;
    // Stopped when the identity thread of the moment ends: the shutdown
    // waits for it on the collector's clock.
    std::stop_source identity_ended;
    double identity_retry = 0;

    Impl(base::Clock& c) : clock(c) {}

    double now() { return collector_seconds(clock.monotonic_now()); }

    std::shared_ptr<ChatIdentityResolver> current_resolver() {
        std::lock_guard lock(identity_lock);
        return resolver;
    }

    // ---- identity ----

    json resolver_state(const std::shared_ptr<ChatIdentityResolver>& r) {
        if (r) return r->snapshot();
        return json{{"status", identity_status_text(IdentityStatus::starting)},     {"reason", COLLECTOR_NO_RESOLVER_REASON}, {"identity", nullptr},
                    {"identity_scope", nullptr}, {"can_probe", false},           {"can_manual_probe", false},
                    {"pending", false},          {"attribution_pending", false}};
    }

    json current_identity(const json& snap) {
        if (collector_flag(snap, "attribution_pending")) return nullptr;
        if (collector_member(snap, "identity").is_object()) return snap["identity"];
        const json self = collector_member(snap, "self_character_id");
        if (self.is_string()) {
            json saved = tracker->verified_identity_for_id(self.get<std::string>());
            if (saved.is_object()) {
                saved["source"] = "npcap_personal_known_name";
                return saved;
            }
        }
        return nullptr;
    }

    json identity_status() {
        json out = resolver_state(current_resolver());
        const std::string reason = collector_member(out, "reason").is_string() ? out["reason"].get<std::string>() : "";
        const auto& messages = collector_reason_messages();
        const auto it = messages.find(reason);
        out["message"] = it == messages.end() ? json(nullptr) : json(it->second);
        const json identity = current_identity(out);
        std::lock_guard lock(identity_lock);
        if (identity.is_object()) {
            out["identity"] = identity;
            out["identity"]["character_id_encoding"] = "little_endian_hex";
            out["status"] = identity_status_text(IdentityStatus::verified);
            out["pending"] = false;
            out["can_probe"] = false;
            out["can_manual_probe"] = false;
        } else if (collector_flag(out, "awaiting_confirmation")) {
            out["message"] = "가방 확인 문구의 AI 채팅 승인창 대기 · 일치하면 보내기를 한 번 승인합니다.";
        } else if (collector_flag(out, "attribution_pending")) {
            out["message"] = "지역/연결 이동 중 · 같은 캐릭터 ID 재연결 확인 · 가방 기록 유지";
        } else if (!send_note.empty() && !collector_flag(out, "pending")) {
            out["message"] = out["message"].is_string() ? send_note + " · " + out["message"].get<std::string>() : send_note;
        }
        out["continuity"] = tracker->active_continuity();
        out["automatic_attempted"] = automatic_attempted;
        out["auto_attempted"] = automatic_attempted;
        out["manual_requested"] = manual_requested;
        out["send_in_flight"] = identity_thread_alive;
        return out;
    }

    void close_resolver() {
        std::shared_ptr<ChatIdentityResolver> old;
        {
            std::lock_guard lock(identity_lock);
            old = std::move(resolver);
            resolver.reset();
            resolver_pid.reset();
        }
        seen_scope.reset();
        seen_transport.reset();
        seen_owner.reset();
        transition_pending = false;
        if (old) old->close();
    }

    // The resolver of the token's process (a new one for a new process).
    json identity_state(const std::optional<GameToken>& token) {
        if (token) {
            bool replace = false;
            {
                std::lock_guard lock(identity_lock);
                replace = resolver_pid != token->pid;
            }
            if (replace) {
                close_resolver();
                process_session = base::random_hex(32);
                std::shared_ptr<ChatIdentityResolver> fresh = factory(token->pid);
                {
                    std::lock_guard lock(identity_lock);
                    resolver = fresh;
                    resolver_pid = token->pid;
                }
                fresh->start();
            }
        }
        const std::shared_ptr<ChatIdentityResolver> r = current_resolver();
        json state = resolver_state(r);
        if (!r) state["identity_scope"] = unidentified_scope;
        return state;
    }

    // ---- the game ----

    bool known_token() { return process_token || window_token; }

    bool exit_check() {
        const std::optional<GameToken> token = process_token ? process_token : window_token;
        if (!token) return false;
        std::optional<bool> alive;
        try {
            alive = reader->client_alive(*token);
        } catch (const std::exception&) {
            alive.reset();  // an error counts as running
        }
        if (alive != false) return false;
        tracker->client_closed();
        context_reset();
        return true;
    }

    void context_reset() {
        close_resolver();
        {
            std::lock_guard lock(identity_lock);
            manual_requested = false;
            automatic_attempted = false;
            send_note.clear();
        }
        confirmed = nullptr;
        window_token.reset();
        process_token.reset();
        realm.reset();
        info.reset();
        info_retry = 0;
        process_session = base::random_hex(32);
        reader->clear_window_token();
    }

    std::optional<GameToken> token_of_game() {
        try {
            return reader->target_token();
        } catch (const std::exception&) {
            const std::optional<GameToken> w = reader->window_token();
            if (!w) return std::nullopt;
            std::optional<bool> alive;
            try {
                alive = reader->client_alive(*w);
            } catch (const std::exception&) {
                alive.reset();
            }
            if (alive == false) return std::nullopt;
            return w;
        }
    }

    json fetch_info() {
        json answer = connector->call("get_my_info", {}, 1s);
        const json name = collector_member(answer, "RealmName");
        if (!name.is_string() || base::trim(name.get<std::string>()).empty() || !collector_member(answer, "Title").is_string()) {
            throw MiniError("캐릭터 서버/칭호 응답 확인 필요");
        }
        return answer;
    }

    void read_info() {
        if (now() < info_retry) return;
        try {
            info = fetch_info();
        } catch (const std::exception&) {
            info_retry = now() + COLLECTOR_INFO_RETRY_SECONDS;  // its text is dropped
        }
    }

    // Name mode: (server, name) from the character information and the HUD,
    // or nothing when either read fails or is not conclusive.
    std::optional<std::pair<std::string, std::string>> read_name_pair() {
        try {
            const json answer = fetch_info();
            const std::optional<std::string> name = reader->hud_name(answer["Title"].get<std::string>());
            if (!name) return std::nullopt;
            return std::make_pair(answer["RealmName"].get<std::string>(), *name);
        } catch (const std::exception&) {
            return std::nullopt;  // an unidentified bag is still recorded
        }
    }

    // ---- sampling ----

    struct ItemRead {
        json rows;
        std::optional<GameToken> after_token;
    };

    // The item read of both modes and the game's token after it; false when
    // the sample ends there (client gone, stop request, or another process
    // answered than the one seen before the read).
    bool read_items(const std::optional<GameToken>& token, ItemRead& out) {
        const json answer = connector->call("get_items", {}, 5s);
        out.rows = answer.is_object() ? collector_member(answer, "items") : answer;
        out.after_token = token_of_game();
        if (exit_check() || stopping) return false;
        if (token && out.after_token && token->pid != out.after_token->pid) {
            tracker->gap(COLLECTOR_GAP_PROCESS_CHANGED);
            context_reset();
            process_token = out.after_token;
            return false;
        }
        return true;
    }

    // One sample without an identity sender: the owner is the (server, name)
    // pair that the reads before and after the item read agree on.
    void sample_by_name() {
        if (exit_check()) return;
        const std::optional<GameToken> token = token_of_game();
        const auto before = read_name_pair();
        if (stopping) return;
        ItemRead read;
        if (!read_items(token, read)) return;
        const std::optional<GameToken> current = read.after_token ? read.after_token : token;
        if (current) window_token = process_token = current;
        const auto after = read_name_pair();
        if (before && after && before != after) {
            tracker->gap(COLLECTOR_GAP_CHARACTER_CHANGED);
            confirmed = nullptr;
            return;
        }
        const bool verified = token && read.after_token;
        json identity = nullptr;
        if (verified && before && after) identity = json::array({after->first, after->second});
        realm = after ? std::optional<std::string>(after->first) : std::nullopt;
        confirmed = identity;
        if (stopping) return;
        tracker->observe(identity, read.rows, realm,
                         verified ? json(unidentified_scope) : json::array({unidentified_scope, "pid-unverified"}),
                         std::nullopt);
    }

    void sample() {
        if (!sender) {
            sample_by_name();
            return;
        }
        if (exit_check()) return;
        const std::optional<GameToken> token = token_of_game();
        const json before = identity_state(token);
        if (stopping) return;
        ItemRead read;
        if (!read_items(token, read)) return;
        const json& rows = read.rows;
        const std::optional<GameToken>& after_token = read.after_token;
        const std::optional<GameToken> current = after_token ? after_token : token;
        const json after = identity_state(current);
        if (current) window_token = process_token = current;

        const json scope_value = collector_member(after, "identity_scope");
        const std::string scope = scope_value.is_string() ? scope_value.get<std::string>() : unidentified_scope;
        const json transport_value = collector_member(after, "transport_generation");
        const std::optional<long long> transport =
            transport_value.is_number_integer() ? std::optional<long long>(transport_value.get<long long>()) : std::nullopt;
        const json owner_value = collector_member(after, "owner_generation");
        const long long owner = owner_value.is_number_integer() ? owner_value.get<long long>() : 0;

        const bool transition = transition_pending || (seen_scope && *seen_scope != scope) ||
                                (seen_transport && *seen_transport != transport) || (seen_owner && *seen_owner != owner);
        if (seen_owner && *seen_owner != owner) {
            info.reset();
            info_retry = 0;
        }
        const bool crossed = collector_member(before, "identity_scope") != collector_member(after, "identity_scope") ||
                             collector_member(before, "transport_generation") != collector_member(after, "transport_generation") ||
                             collector_member(before, "owner_generation") != collector_member(after, "owner_generation");
        seen_scope = scope;
        seen_transport = transport;
        seen_owner = owner;
        const json before_id = collector_member(collector_member(before, "identity"), "character_id");
        const json after_id = collector_member(collector_member(after, "identity"), "character_id");
        const bool changed_id = !before_id.is_null() && !after_id.is_null() && before_id != after_id;
        if (crossed || changed_id || collector_flag(after, "attribution_pending")) {
            tracker->observe_unattributed(rows, COLLECTOR_CROSSING_STATUS);
            confirmed = nullptr;
            transition_pending = true;
            probe_decision(after);
            return;
        }

        const bool verified = token && after_token;
        json identity = verified ? current_identity(after) : json(nullptr);
        const json tracker_scope = verified ? json(scope) : json::array({unidentified_scope, "pid-unverified"});
        std::optional<ContinuityContext> continuity;
        if (verified) {
            const json self = collector_member(after, "self_character_id");
            continuity = ContinuityContext{process_session, transition, owner,
                                           self.is_string() ? std::optional<std::string>(self.get<std::string>())
                                                            : std::nullopt};
        }
        if (!info) read_info();
        const std::optional<std::string> server =
            info ? std::optional<std::string>((*info)["RealmName"].get<std::string>()) : std::nullopt;
        if (identity.is_object() && server) identity["server"] = *server;
        realm = server;
        confirmed = identity;
        if (stopping) return;
        tracker->observe(identity, rows, server, tracker_scope, continuity);
        transition_pending = false;

        if (identity.is_object()) {
            std::lock_guard lock(identity_lock);
            automatic_attempted = false;
            manual_requested = false;
            send_note.clear();
            return;
        }
        const json reason = collector_member(after, "reason");
        tracker->append_status(reason.is_string() && !reason.get<std::string>().empty() ? reason.get<std::string>()
                                                                                         : COLLECTOR_WAITING_FOR_ECHO);
        if (verified) probe_decision(after);
    }

    // ---- probes ----

    void probe_decision(const json& snap) {
        if (stopping) return;
        {
            std::lock_guard lock(identity_lock);
            if (now() < identity_retry || identity_thread_alive) return;
        }
        if (collector_flag(snap, "can_restart") && now() >= recovery_time) {
            recovery_time = now() + COLLECTOR_RECOVERY_SECONDS;
            start_identity_thread("identity-receiver-recovery", [](const std::shared_ptr<Impl>& self,
                                                                     const std::shared_ptr<ChatIdentityResolver>& noted) {
                if (self->stopping || self->current_resolver() != noted) return;
                try {
                    noted->restart();
                } catch (const std::exception&) {
                    // the next decision tries again after the recovery time
                }
            });
            return;
        }
        IdentityOptions options;
        try {
            if (identity_options) options = identity_options();
        } catch (const std::exception&) {
            return;
        }
        bool automatic, manual;
        long long generation;
        {
            std::lock_guard lock(identity_lock);
            automatic = options.automatic && !automatic_attempted;
            manual = manual_requested;
            generation = settings_generation;
        }
        if (!automatic && !manual) return;
        if (collector_flag(snap, "attribution_pending") || current_identity(snap).is_object()) return;
        const bool allowed = (automatic && collector_flag(snap, "can_probe")) ||
                             (manual && collector_flag(snap, "can_manual_probe") && !collector_flag(snap, "pending"));
        if (!allowed) return;
        try {
            if (!input_ready()) {
                set_note("사용자 입력 중 · 확인 전송 대기(가방 수집은 계속)");
                return;
            }
        } catch (const std::exception&) {
            set_note("입력 상태 확인 대기 · 아직 확인 채팅을 보내지 않았습니다.");
            return;
        }
        const json scope = collector_member(snap, "identity_scope");
        const json transport = collector_member(snap, "transport_generation");
        const bool as_manual = manual && !automatic;
        const std::string phrase = options.message;
        start_identity_thread("character-identity-chat",
                              [scope, transport, generation, as_manual, phrase](
                                  const std::shared_ptr<Impl>& self, const std::shared_ptr<ChatIdentityResolver>& noted) {
                                  self->send_probe(noted, scope, transport, generation, as_manual, phrase);
                              });
    }

    void set_note(const std::string& note) {
        std::lock_guard lock(identity_lock);
        send_note = note;
    }

    template <typename Work>
    void start_identity_thread(const char* name, Work work) {
        std::shared_ptr<ChatIdentityResolver> noted;
        {
            std::lock_guard lock(identity_lock);
            if (identity_thread_alive) return;
            identity_thread_alive = true;
            identity_ended = std::stop_source();
            noted = resolver;
        }
        if (!noted) {
            std::lock_guard lock(identity_lock);
            identity_thread_alive = false;
            return;
        }
        std::thread([self = shared_from_this(), noted, name, work] {
            base::set_current_thread_name(name);
            work(self, noted);
            std::lock_guard lock(self->identity_lock);
            self->identity_thread_alive = false;
            self->identity_ended.request_stop();
        }).detach();
    }

    // Throws when the probe may no longer go ahead.
    void check_before_input(const std::shared_ptr<ChatIdentityResolver>& noted, const json& scope,
                            const json& transport, long long generation) {
        if (stopping || current_resolver() != noted) throw Cancelled("캐릭터 확인 전송 취소");
        const json snap = noted->snapshot();
        if (collector_member(snap, "identity_scope") != scope || collector_member(snap, "transport_generation") != transport) {
            throw Cancelled("게임 연결 변경 · 캐릭터 확인 전송 취소");
        }
        if (current_identity(snap).is_object()) throw Cancelled("캐릭터 ID 확인 완료 · 추가 전송 취소");
        std::lock_guard lock(identity_lock);
        if (settings_generation != generation) throw Cancelled("캐릭터 확인 설정 변경 · 전송 취소");
    }

    void send_probe(const std::shared_ptr<ChatIdentityResolver>& noted, const json& scope, const json& transport,
                    long long generation, bool manual, const std::string& phrase) {
        std::optional<std::string> armed;
        const auto check = [&] { check_before_input(noted, scope, transport, generation); };
        const auto prepare = [&](const std::string& phase) {
            check();
            if (phase != "direct_send" && phase != "confirmation_request" && phase != "approval") {
                throw MiniError("확인 전송 단계 오류");
            }
            if (phase == "approval") {
                if (!armed || !input_ready()) throw MiniError("채팅 승인 입력 대기/수신 준비 변경");
                noted->approve_probe(*armed);
                return;
            }
            if (armed) throw MiniError("이미 요청한 확인 문구를 다시 전송하지 않습니다.");
            const std::optional<GameToken> target = token_of_game();
            if (!target || target->pid != noted->pid()) throw MiniError("전송 대상 게임 변경");
            if (!input_ready()) throw MiniError("사용자 입력 중 · 캐릭터 확인 전송 대기");
            const std::string token = noted->prepare_probe(phrase, manual, phase == "confirmation_request");
            if (token.empty()) throw MiniError("캐릭터 수신 준비 대기");
            armed = token;
            std::lock_guard lock(identity_lock);
            manual_requested = false;
            automatic_attempted = true;
            send_note.clear();
        };
        json result = nullptr;
        try {
            result = sender(phrase, prepare, check);
        } catch (const std::exception& e) {
            set_note(std::string("확인 전송 보류 · ") + base::utf8_prefix(e.what(), COLLECTOR_NOTE_FAILURE_CHARS));
        }
        if (armed) {
            const bool attempted = collector_flag(result, "attempted");
            const json status = collector_member(result, "status");
            const bool rejected = status == "rejected" || status == "cancelled" || status == "not_sent";
            const bool sent = attempted && !rejected;
            try {
                if (!noted->mark_sent(*armed, sent) && sent && !current_identity(noted->snapshot()).is_object()) {
                    set_note("확인 전송 후 연결/수신 상태 변경 · 자동 재전송하지 않습니다.");
                }
            } catch (const std::exception&) {
                // the resolver closed meanwhile: nothing left to settle
            }
        }
        std::lock_guard lock(identity_lock);
        identity_retry = now() + COLLECTOR_IDENTITY_RETRY_SECONDS;
    }

    // ---- the loop ----

    void wait(double delay, std::stop_token stop) {
        if (!known_token()) {
            clock.sleep_for(collector_duration_of(delay), stop);
            return;
        }
        const double end = now() + delay;
        for (;;) {
            const double left = end - now();
            if (left <= 0) return;
            if (!clock.sleep_for(collector_duration_of(std::min(1.0, left)), stop) || stop.stop_requested()) return;
            if (exit_check()) return;
        }
    }

    void run(std::stop_token stop) {
        base::set_current_thread_name("item-acquisition");
        double delay = COLLECTOR_SAMPLE_DELAY;
        while (!stop.stop_requested() && !stopping) {
            const double started = now();
            try {
                sample();
                delay = COLLECTOR_SAMPLE_DELAY;
            } catch (const std::exception& e) {
                try {
                    tracker->inventory_unavailable(COLLECTOR_UNAVAILABLE_AFTER_FAILURE);
                    if (!exit_check()) {
                        tracker->gap(std::string("추적 대기 · ") + e.what() + " · 자동 재연결");
                        realm.reset();
                        confirmed = nullptr;
                        info.reset();
                        info_retry = 0;
                    }
                } catch (const std::exception&) {
                    // the tracker refuses too: the back-off still applies
                }
                delay = std::min(COLLECTOR_FAILURE_DELAY_MAX, std::max(COLLECTOR_FAILURE_DELAY_MIN, 2 * delay));
            }
            if (stop.stop_requested() || stopping) break;
            wait(std::max(0.05, delay - (now() - started)), stop);
        }
        close_resolver();
        std::optional<std::stop_token> identity_end;
        {
            std::lock_guard lock(identity_lock);
            if (identity_thread_alive) identity_end = identity_ended.get_token();
        }
        if (identity_end) clock.sleep_for(COLLECTOR_SHUTDOWN_WAIT, *identity_end);
        try {
            tracker->close();
        } catch (const std::exception&) {
            // closing is final either way
        }
        std::lock_guard lock(ended_mutex);
        ended = true;
        ended_changed.notify_all();
    }
};

AcquisitionCollector::AcquisitionCollector(std::shared_ptr<AcquisitionTracker> tracker,
                                           std::shared_ptr<Connector> connector, CollectorOptions options)
    : impl_(std::make_shared<Impl>(options.clock ? *options.clock : base::system_clock())) {
    Impl& s = *impl_;
    s.tracker = std::move(tracker);
    s.connector = std::move(connector);
    if (!options.reader) throw std::invalid_argument("AcquisitionCollector: no character reader");
    s.reader = std::move(options.reader);
    base::Clock* clock = &s.clock;
    s.factory = options.identity_factory ? std::move(options.identity_factory)
                                         : IdentityFactory([clock](std::uint32_t pid) {
                                               CaptureSourceFactory capture = [](std::uint32_t p, StreamFactory st,
                                                                                 EventSink ev, StateSink sn) {
                                                   return std::make_shared<NpcapSource>(p, std::move(st), std::move(ev),
                                                                                        std::move(sn));
                                               };
                                               return std::make_shared<ChatIdentityResolver>(pid, capture, *clock);
                                           });
    s.sender = std::move(options.sender);
    s.input_ready = options.input_ready ? std::move(options.input_ready) : std::function<bool()>([] { return true; });
    s.identity_options = std::move(options.identity_options);
}

AcquisitionCollector::~AcquisitionCollector() {
    stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

void AcquisitionCollector::start() {
    impl_->thread = std::jthread([impl = impl_](std::stop_token stop) { impl->run(stop); });
}

void AcquisitionCollector::stop() {
    if (impl_->stopping.exchange(true)) return;
    impl_->thread.request_stop();
    try {
        impl_->tracker->inventory_unavailable(COLLECTOR_UNAVAILABLE_AT_STOP);
    } catch (const std::exception&) {
        // a closed tracker shows nothing anyway
    }
}

bool AcquisitionCollector::wait_stopped(std::chrono::milliseconds timeout) {
    if (!impl_->thread.joinable()) return true;
    std::unique_lock lock(impl_->ended_mutex);
    return impl_->ended_changed.wait_for(lock, timeout, [&] { return impl_->ended; });
}

void AcquisitionCollector::sample_once() { impl_->sample(); }

json AcquisitionCollector::identity_status() { return impl_->identity_status(); }

json AcquisitionCollector::request_identity() {
    if (impl_->stopping) throw MiniError(MSG_COLLECTOR_STOPPING);
    const json status = impl_->identity_status();
    if (!status["identity"].is_object() && !collector_flag(status, "send_in_flight") && !collector_flag(status, "pending")) {
        std::lock_guard lock(impl_->identity_lock);
        impl_->manual_requested = true;
    }
    return impl_->identity_status();
}

json AcquisitionCollector::accept_client_identity(const json& value, const json& boundary) {
    std::shared_ptr<ChatIdentityResolver> r;
    std::optional<std::uint32_t> pid;
    {
        std::lock_guard lock(impl_->identity_lock);
        r = impl_->resolver;
        pid = impl_->resolver_pid;
    }
    const json value_pid = collector_member(value, "pid");
    if (impl_->stopping || !r || !value_pid.is_number_integer() || !pid ||
        value_pid.get<long long>() != static_cast<long long>(*pid)) {
        throw MiniError(MSG_COLLECTOR_PROCESS_CHANGED);
    }
    const bool verified = collector_flag(value, "current_context_verified") && collector_member(value, "authority") == "current_client_context";
    r->accept_client_identity(collector_member(value, "identity"), boundary, verified);
    {
        std::lock_guard lock(impl_->identity_lock);
        impl_->manual_requested = false;
    }
    return impl_->identity_status();
}

void AcquisitionCollector::identity_settings_changed() {
    std::lock_guard lock(impl_->identity_lock);
    ++impl_->settings_generation;
    impl_->manual_requested = false;
}

}  // namespace mini_torvek
