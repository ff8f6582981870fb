#include "mini_torvek/life/life_service.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/gameio/connector.hpp"
#include "mini_torvek/gameio/gather_packets.hpp"
#include "mini_torvek/gameio/packet_capture.hpp"
#include "mini_torvek/gameio/server_event.hpp"
#include "mini_torvek/coords/ui_route_runtime.hpp"
#include "mini_torvek/core/rule_values.hpp"
#include "mini_torvek/life/bag_cleanup.hpp"
#include "mini_torvek/life/manual_fishing.hpp"
#include "mini_torvek/life/multi_processing_port.hpp"
#include "mini_torvek/life/run_store.hpp"
#include "mini_torvek/life/single_processing_goal.hpp"
#include "mini_torvek/life/source_life.hpp"
#include "mini_torvek/observe/focused_ocr.hpp"
#include "mini_torvek/observe/game_frame.hpp"
#include "mini_torvek/observe/processing_screens.hpp"
#include "mini_torvek/window/guarded_input.hpp"
#include "mini_torvek/store/catalog.hpp"
#include "mini_torvek/store/life_queue.hpp"
#include "mini_torvek/store/processing_recipe.hpp"
#include "mini_torvek/window/fullscreen_popup_dismissal.hpp"

namespace mini_torvek::life {
namespace {

struct ReasonText {
    std::string_view code;
    std::string_view text;
};
constexpr ReasonText REASON_TEXTS[] = {
    {"game_tcp_unavailable", "게임 서버 연결(포트 16000)을 찾지 못했습니다."},
    {"game_adapter_unavailable", "게임 연결이 사용하는 네트워크 어댑터를 찾지 못했습니다."},
    {"npcap_devices_unavailable", "Npcap 어댑터 목록을 읽지 못했습니다."},
    {"npcap_open_unavailable", "Npcap 어댑터를 열지 못했습니다. Npcap 설치의 관리자 제한 설정을 확인하세요."},
    {"game_identity_unverified", "선택한 프로세스가 MabinogiMobile.exe인지 확인하지 못했습니다."},
};
constexpr std::string_view PERMANENT_REASONS[] = {"npcap_windows_only", "npcap_link_unsupported", "npcap_open_unavailable",
                                                  "npcap_filter_unavailable"};
// A capture library that cannot be found or loaded, reported while starting.
constexpr std::string_view LOAD_FAILURE = "OSError";
// How long one readiness wait of a starting capture lasts, and the pause
// before a capture that is not healthy is restarted.
constexpr std::chrono::milliseconds READINESS_SLICE{100};
constexpr base::Seconds RESTART_PAUSE{1.0};
// The spacing of the popup check and the pauses of the stop loop.
constexpr base::Seconds POPUP_CHECK_INTERVAL{3.0};
constexpr base::Seconds STOP_POLL{0.5};
constexpr base::Seconds STOP_REFUSED_PAUSE{1.0};
constexpr base::Seconds IDLE_POLL{1.0};
constexpr base::Seconds TRAVEL_POLL{0.5};
constexpr base::Seconds EVENT_WAIT{0.25};
constexpr base::Seconds MISSING_START{3.0};
constexpr base::Seconds GAP_CHECK_INTERVAL{3.0};
constexpr base::Seconds QUANTITY_CHECK_INTERVAL{3.0};

base::Duration span(base::Seconds s) { return std::chrono::duration_cast<base::Duration>(s); }

std::string of_goal(std::int64_t completed, const std::optional<std::int64_t>& goal, const char* unit) {
    std::string out = std::to_string(completed) + unit;
    if (goal) out += "/" + std::to_string(*goal) + unit;
    return out;
}
constexpr int TRAVEL_PASSES = 12;
constexpr std::string_view FREE_BUTTONS[] = {"Compass", "Interaction", "Combat", "Fishing"};

bool blank(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

std::int64_t whole(const nlohmann::json& run, const char* key, std::int64_t fallback) {
    const auto it = run.find(key);
    return it != run.end() && it->is_number_integer() ? it->get<std::int64_t>() : fallback;
}

}  // namespace

void check_gather_goal(std::string_view goal_kind, const std::optional<std::string>& output_item) {
    if (goal_kind != GOAL_ACTIONS && goal_kind != GOAL_QUANTITY) throw MiniError(MSG_UNKNOWN_GOAL_KIND);
    if (goal_kind == GOAL_QUANTITY && (!output_item || blank(*output_item))) {
        throw MiniError(MSG_QUANTITY_NEEDS_ITEM);
    }
}

std::string_view goal_kind_text(GatherGoalKind kind) {
    return kind == GatherGoalKind::quantity ? GOAL_QUANTITY : GOAL_ACTIONS;
}

GatherGoal gather_goal(std::optional<std::int64_t> goal, std::string_view goal_kind,
                       const std::optional<std::string>& output_item) {
    check_gather_goal(goal_kind, output_item);
    const bool quantity = goal_kind == GOAL_QUANTITY;
    return {goal, quantity ? GatherGoalKind::quantity : GatherGoalKind::actions,
            quantity ? output_item : std::nullopt};
}

std::string gather_signature(std::optional<std::int64_t> goal, std::string_view goal_kind, std::string_view node,
                             const std::optional<std::string>& output_item,
                             const std::optional<std::string>& queue_task_id) {
    nlohmann::json identity{{"goal", goal ? nlohmann::json(*goal) : nlohmann::json(nullptr)},
                            {"goal_kind", goal_kind},
                            {"node", node},
                            {"output_item", output_item ? nlohmann::json(*output_item) : nlohmann::json(nullptr)}};
    if (queue_task_id) identity["queue_task_id"] = *queue_task_id;
    return base::dump_canonical(identity, {.compact = false, .ensure_ascii = false});
}

bool should_stop_gather(std::int64_t completed, std::int64_t receipt_count, std::int64_t native_goal,
                        std::optional<std::int64_t> requested_goal) {
    return requested_goal && completed + receipt_count >= *requested_goal && receipt_count > 0 &&
           receipt_count < native_goal;
}

std::int64_t quantity_progress(const nlohmann::json& run, std::int64_t current_quantity) {
    const std::int64_t progress = whole(run, "completed", 0);
    const std::int64_t previous =
        whole(run, "last_quantity", whole(run, "current_quantity", whole(run, "baseline_quantity", 0) + progress));
    return progress + std::max<std::int64_t>(0, current_quantity - previous);
}

std::string main_button(const nlohmann::json& activity) {
    const std::optional<nlohmann::json> button = detail::flag(activity, "MainButtonState", "Mode");
    return button && button->is_string() ? button->get<std::string>() : std::string();
}

bool field_free(const nlohmann::json& activity) {
    const std::string button = main_button(activity);
    return detail::field_blockers(activity).empty() && detail::activity_idle(activity) &&
           std::find(std::begin(FREE_BUTTONS), std::end(FREE_BUTTONS), button) != std::end(FREE_BUTTONS);
}

std::string capture_reason_text(std::string_view reason) {
    for (const ReasonText& r : REASON_TEXTS) {
        if (r.code == reason) return std::string(r.text);
    }
    return std::string(reason);
}

bool permanent_capture_reason(std::string_view reason, bool starting) {
    if (starting && reason == LOAD_FAILURE) return true;
    return std::find(std::begin(PERMANENT_REASONS), std::end(PERMANENT_REASONS), reason) != std::end(PERMANENT_REASONS);
}

}  // namespace mini_torvek::life

namespace mini_torvek {

namespace life {

ServiceLifeScreen::ServiceLifeScreen(AutomationService& service) : service_(service) {}

void ServiceLifeScreen::check() { service_.check(); }

GameFrame ServiceLifeScreen::capture() {
    const auto& window = service_.window();
    if (!window) throw ObservationUnavailable(MSG_NO_GAME_WINDOW);
    rules_ = execution_rules::snapshot();
    return window->capture();
}

FocusedOCR& ServiceLifeScreen::ocr() {
    if (!service_.ocr()) service_.set_ocr(FocusedOCR::create(service_.clock()));
    return *service_.ocr();
}

const RuleSnapshot& ServiceLifeScreen::rules() {
    if (!rules_) rules_ = execution_rules::snapshot();
    return *rules_;
}

const PreparedBundle& ServiceLifeScreen::prepared_bundle(std::string_view scene, const nlohmann::json& state) {
    return service_.ui_route_runtime()->prepared_bundle(scene, state);
}

const Catalog& ServiceLifeScreen::catalog() { return shared_catalog(); }

namespace {

// The life queue's view of the service: gathering runs here; the other
// kinds not built yet refuse.
class QueueView final : public LifeQueueService {
public:
    explicit QueueView(LifeService& service) : service_(service) {}
    void check() override { service_.check(); }
    std::optional<std::string> task_identity() override { return service_.task_identity(); }
    void set_task_identity(const std::optional<std::string>& identity) override { service_.set_task_identity(identity); }
    void status(const std::string& text) override { service_.status(text); }
    void sleep(double seconds) override { service_.sleep(base::Seconds(seconds)); }
    void wait_next_cycle(const std::string& label) override { service_.wait_next_cycle(label); }
    bool has_window() override { return service_.window() != nullptr; }
    void prepare() override { service_.prepare(); }
    void wait_idle() override { service_.wait_idle(); }
    std::int64_t gather(const GatherNode& node, std::optional<std::int64_t> goal, std::string_view goal_kind,
                        const std::optional<std::string>& output_item) override {
        return service_.gather(node, gather_goal(goal, goal_kind, output_item));
    }
    nlohmann::json processing(const std::optional<ProcessingRecipe>& recipe, std::optional<std::int64_t> goal,
                              std::string_view goal_kind, bool shortage_gather, bool navigate) override {
        // No kind given means the default one.
        return service_.processing(
            recipe, checked_goal_options(goal, goal_kind.empty() ? GOAL_RUNS : goal_kind, shortage_gather, navigate));
    }
    nlohmann::json bag_cleanup(const std::string& name, const std::string& category, std::int64_t keep) override {
        return service_.bag_cleanup(name, category, keep);
    }

private:
    LifeService& service_;
};

}  // namespace
}  // namespace life

LifeService::LifeService(AutomationOptions options) : AutomationService(std::move(options)) {
    if (store()) {
        own_run_store_ = std::make_unique<life::StoreRunStore>(*store());
        run_store_ = own_run_store_.get();
    }
}

LifeService::~LifeService() = default;

void LifeService::wait_packet_source(CaptureSource& source) {
    source.start();
    resume_packet_source(source, nullptr, true);
    status(life::MSG_CAPTURE_READY);
}

bool LifeService::resume_packet_source(CaptureSource& source, GatherReceipt* receipt, bool starting) {
    if (source.snapshot().healthy) return starting;
    if (receipt) {
        drain_gather_events(source, *receipt);
        if (receipt->result().is_null()) receipt->observation_gap = true;
    }
    while (true) {
        check();
        if (source.snapshot().healthy) return starting;
        if (starting && !source.wait_ready(life::READINESS_SLICE)) continue;
        const CaptureSnapshot now = source.snapshot();
        if (now.healthy) return starting;
        const std::string text = life::capture_reason_text(now.reason);
        if (life::permanent_capture_reason(now.reason, starting)) throw MiniError(std::string(life::MSG_NPCAP_CHECK) + text);
        status(std::string(life::MSG_CAPTURE_RECHECK) + text);
        sleep(life::RESTART_PAUSE);
        check();
        if (!source.snapshot().healthy) starting = source.restart();
    }
}

bool LifeService::drain_gather_events(CaptureSource& source, GatherReceipt& receipt) {
    bool changed = false;
    while (std::optional<ServerEvent> event = source.next_event()) changed = receipt.accept(*event) || changed;
    return changed;
}

bool LifeService::recover_gather_popup() {
    const base::MonoTime now = clock().monotonic_now();
    if (popup_check_at_ && now < *popup_check_at_) return false;
    popup_check_at_ = now + std::chrono::duration_cast<base::Duration>(life::POPUP_CHECK_INTERVAL);
    if (!game_window() || !observation_foreground()) return false;
    const bool dismissed = fullscreen_popup::recover_fullscreen_popup(*this);
    popup_check_at_ = clock().monotonic_now() + std::chrono::duration_cast<base::Duration>(life::POPUP_CHECK_INTERVAL);
    return dismissed;
}

void LifeService::wait_idle() {
    while (true) {
        check();
        if (connector() && detail::activity_idle(connector()->read_activity())) return;
        if (recover_gather_popup()) continue;
        sleep(life::IDLE_POLL);
    }
}

nlohmann::json LifeService::stop_action() {
    auto* tool = dynamic_cast<Connector*>(connector());
    if (!tool) return nullptr;
    try {
        return tool->stop_action();
    } catch (const Cancelled&) {
        throw;
    } catch (const GameClientClosed&) {
        throw;
    } catch (const MiniError&) {
        return nullptr;  // no answer: it may still have reached the game
    }
}

LifeService::StopOutcome LifeService::stop_gather_at_goal(CaptureSource& source, GatherReceipt& receipt,
                                                         std::int64_t before, const std::string& node_name) {
    StopOutcome outcome;
    bool uncertain = false;
    int idle_reads = 0;
    while (true) {
        check();
        resume_packet_source(source, &receipt, false);
        if (drain_gather_events(source, receipt)) {
            const std::int64_t proven = before + static_cast<std::int64_t>(receipt.count);
            if (run_store_) {
                run_store_->set_run({{"actions_completed", proven},
                                     {"packet_count", receipt.count},
                                     {"packet_goal", receipt.goal}});
            }
            status(node_name + " · 정지 대기 중 실제 완료 " + std::to_string(proven));
        }
        if (recover_gather_popup()) continue;
        const nlohmann::json activity = connector() ? connector()->read_activity() : nlohmann::json(nullptr);
        if (life::field_free(activity)) {
            if (++idle_reads >= 2) {
                receipt.idle_ended = true;
                status(node_name + " · 정지 완료 확인 · 실제 " +
                       std::to_string(before + static_cast<std::int64_t>(receipt.count)) + "회");
                return outcome;
            }
        } else {
            idle_reads = 0;
        }
        if (detail::field_blockers(activity).empty() && life::main_button(activity) == "Stop" && !outcome.accepted &&
            !uncertain) {
            uncertain = true;
            ++outcome.sent;
            const nlohmann::json answer = stop_action();
            if (!answer.is_object()) {
                status(life::MSG_STOP_NO_ANSWER);
                sleep(life::STOP_POLL);
                continue;
            }
            const auto error = answer.find("error");
            if (error != answer.end() && error->is_string() && error->get<std::string>() == "invalid_state") {
                // Refused without effect: the next "Stop" may take it.
                uncertain = false;
                status(life::MSG_STOP_TRANSITION);
                sleep(life::STOP_REFUSED_PAUSE);
                continue;
            }
            const auto message = answer.find("message");
            outcome.accepted = (error == answer.end() || error->is_null()) && message != answer.end() &&
                               message->is_string() && !life::blank(message->get<std::string>());
            status(outcome.accepted ? life::MSG_STOP_ACCEPTED : life::MSG_STOP_UNCONFIRMED);
        }
        sleep(life::STOP_POLL);
    }
}

bool LifeService::follow_gather_travel(bool* travel_seen) {
    if (travel_seen) *travel_seen = false;
    for (int pass = 0; pass < life::TRAVEL_PASSES; ++pass) {
        if (recover_gather_popup()) continue;
        const nlohmann::json activity = connector() ? connector()->read_activity() : nlohmann::json(nullptr);
        const auto flag_on = [&](const char* name, const char* group) {
            const std::optional<nlohmann::json> f = detail::flag(activity, name, group);
            return f && f->is_boolean() && f->get<bool>();
        };
        if (flag_on("IsAutoTraveling", "autoTravel")) {
            if (travel_seen) *travel_seen = true;
            if (!use_travel_wings()) {
                status(life::MSG_WINGS_OFF);
                return true;
            }
            status(life::MSG_WINGS_PRESS);
            InputOptions options;
            // The setting may be turned off while the press waits its turn.
            options.guard = [this] { return use_travel_wings(); };
            options.skip_if_guard_fails = true;
            try {
                input("key", std::string("T"), options);
            } catch (const InputInterrupted&) {
                status(life::MSG_WINGS_UNCONFIRMED);
            }
            return true;
        }
        if (flag_on("IsAutoPlaying", "autoPlay")) {
            status(life::MSG_GATHERING_SEEN);
            return true;
        }
        sleep(life::TRAVEL_POLL);
    }
    status(life::MSG_TRAVEL_UNSEEN);
    return false;
}

std::int64_t LifeService::observe_gather_quantity(const std::string& output_item, const nlohmann::json& fields) {
    auto* tool = dynamic_cast<Connector*>(connector());
    if (!tool) throw MiniError(life::MSG_NO_TOOL);
    const nlohmann::json run = run_store_ ? run_store_->run() : nlohmann::json::object();
    const std::int64_t current = tool->item_quantity(output_item);
    const std::int64_t progress = life::quantity_progress(run, current);
    nlohmann::json saved = fields.is_object() ? fields : nlohmann::json::object();
    saved["completed"] = progress;
    saved["current_quantity"] = current;
    saved["last_quantity"] = current;
    if (run_store_) run_store_->set_run(saved);
    return progress;
}

void LifeService::count_gather_batch(CaptureSource& source, GatherReceipt& receipt, GatherBatch& batch) {
    using life::span;
    const bool quantity = batch.output_item.has_value();
    const std::int64_t before = batch.actions_completed;
    const base::MonoTime begun = clock().monotonic_now();
    const base::MonoTime missing_start = begun + span(life::MISSING_START);
    base::MonoTime gap_check_at = begun;
    base::MonoTime quantity_check_at = begun;
    int idle_reads = 0;
    bool stop_requested = false;
    while (true) {
        check();
        resume_packet_source(source, &receipt, false);
        bool changed = false;
        if (std::optional<ServerEvent> event = source.wait_event(span(life::EVENT_WAIT), clock(), stop_token())) {
            changed = receipt.accept(*event);
        }
        base::MonoTime now = clock().monotonic_now();
        const bool doubtful = receipt.observation_gap || receipt.invalid || (!receipt.quest && now >= missing_start);
        if (doubtful && now >= gap_check_at) {
            gap_check_at = now + span(life::GAP_CHECK_INTERVAL);
            const nlohmann::json activity = connector() ? connector()->read_activity() : nlohmann::json(nullptr);
            const bool idle = detail::activity_idle(activity) && (receipt.quest || life::field_free(activity));
            idle_reads = idle ? idle_reads + 1 : 0;
            if (idle_reads >= 2) {
                const bool had_quest = receipt.quest.has_value();
                if (!had_quest && drain_gather_events(source, receipt)) changed = true;
                if (!had_quest && receipt.quest) {
                    idle_reads = 0;  // the start was only late
                } else {
                    if (!receipt.quest) receipt.observation_gap = true;
                    receipt.idle_ended = true;
                    status(had_quest ? life::MSG_ACTION_ENDED : life::MSG_START_UNSEEN);
                }
            }
        }
        const std::int64_t current = before + static_cast<std::int64_t>(receipt.count);
        const nlohmann::json progress{{"actions_completed", current},
                                      {"packet_count", receipt.count},
                                      {"packet_goal", receipt.goal}};
        now = clock().monotonic_now();
        const bool quantity_due = quantity && now >= quantity_check_at;
        if (changed) {
            if (!quantity) {
                batch.completed = current;
                nlohmann::json fields = progress;
                fields["completed"] = current;
                if (run_store_) run_store_->set_run(fields);
                status(batch.node_name + " · 완료 " + life::of_goal(batch.completed, batch.goal, "회"));
            } else if (!quantity_due && run_store_) {
                run_store_->set_run(progress);
            }
        }
        if (quantity_due) {
            batch.completed = observe_gather_quantity(*batch.output_item, progress);
            status(batch.node_name + " · " + *batch.output_item + " 추가 " + life::of_goal(batch.completed, batch.goal, "개") +
                   " · 행동 " + std::to_string(current) + "회");
            quantity_check_at = now + span(life::QUANTITY_CHECK_INTERVAL);
        }
        const auto count = static_cast<std::int64_t>(receipt.count), native = static_cast<std::int64_t>(receipt.goal);
        const bool must_stop = quantity ? batch.goal && batch.completed >= *batch.goal && count > 0 && count < native
                                        : life::should_stop_gather(before, count, native, batch.goal);
        if (must_stop && !stop_requested) {
            stop_requested = true;
            stop_gather_at_goal(source, receipt, before, batch.node_name);
        }
        const nlohmann::json result = receipt.result();
        if (!result.is_null()) {
            batch.actions_completed = before + result.value("actions", std::int64_t{0});
            if (quantity) {
                batch.completed = observe_gather_quantity(
                    *batch.output_item, {{"actions_completed", batch.actions_completed}, {"state", "between_batches"}});
            } else {
                batch.completed = batch.actions_completed;
                if (run_store_) {
                    run_store_->set_run({{"actions_completed", batch.actions_completed},
                                         {"completed", batch.completed},
                                         {"state", "between_batches"}});
                }
            }
            return;
        }
        recover_gather_popup();
    }
}

life::GatherSelection& LifeService::selection() {
    if (!selection_) return adaptive_life();
    return *selection_;
}

CoordinateRef LifeService::gather_tape(const GatherNode& node) {
    while (true) {
        check();
        try {
            return selection().gather_tape(node);
        } catch (const processing_screens::ProcessingViewUncertain& e) {
            status(std::string(life::MSG_TAPE_RECHECK) + e.what());
        } catch (const InputInterrupted& e) {
            status(std::string(life::MSG_TAPE_RECHECK) + e.what());
        } catch (const ObservationUnavailable& e) {
            status(std::string(life::MSG_TAPE_RECHECK) + e.what());
        }
        if (std::optional<CoordinateRef> found = selection().recover_gather_selection(node)) return *found;
    }
}

void LifeService::send_gather_start(const GatherNode& node, CoordinateRef link) {
    while (true) {
        const std::int64_t generation = input_resume_generation();
        InputOptions options;
        options.guard = [&] { return input_resume_generation() == generation && selection().guard_target(link); };
        std::optional<std::string> failure;
        try {
            if (input("click", link, options)) return;
        } catch (const InputInterrupted& e) {
            // A refusal before the press began (a failed guard, a user input)
            // sent nothing; once the dispatch began the click may have
            // reached the game: observe, never click again.
            const GameWindow* game = game_window();
            if (game && game->dispatch_started) {
                status(life::MSG_LINK_UNCONFIRMED);
                return;
            }
            failure = e.what();
        } catch (const processing_screens::ProcessingViewUncertain& e) {
            failure = e.what();
        } catch (const ObservationUnavailable& e) {
            failure = e.what();
        }
        std::string line(life::MSG_LINK_UNSENT);
        if (failure) line.append(" · ").append(*failure);
        status(line);
        std::optional<CoordinateRef> found = selection().recover_gather_selection(node);
        link = found ? *found : gather_tape(node);
    }
}

std::int64_t LifeService::gather(const GatherNode& node, const life::GatherGoal& gather_goal) {
    const std::optional<std::int64_t>& goal = gather_goal.goal;
    const std::optional<std::string>& output_item = gather_goal.output_item;
    const std::string_view goal_kind = life::goal_kind_text(gather_goal.kind);
    const bool quantity = gather_goal.kind == life::GatherGoalKind::quantity;
    const std::string& node_id = node.id;
    const std::string& node_name = node.name;
    // A child uses its parent's window and tool as they are.
    if (child_) {
        check();
    } else {
        prepare();
    }

    const std::shared_ptr<CaptureSource> source = make_capture();
    // The capture lives for this run only, whatever ends it.
    struct Closer {
        CaptureSource& source;
        ~Closer() { source.close(); }
    } closer{*source};
    wait_packet_source(*source);

    const std::string signature = life::gather_signature(goal, goal_kind, node_id, quantity ? output_item : std::nullopt,
                                                         task_identity());
    // The record must exist before the first click.
    if (!run_store_) throw MiniError(life::MSG_NO_RUN_STORE);
    const nlohmann::json run = run_store_->begin_run(
        "gather", signature,
        {{"node", node_id},
         {"goal", goal ? nlohmann::json(*goal) : nlohmann::json(nullptr)},
         {"goal_kind", goal_kind},
         {"output_item", quantity ? nlohmann::json(*output_item) : nlohmann::json(nullptr)},
         {"completed", 0},
         {"actions_completed", 0},
         {"baseline_quantity", nullptr},
         {"state", "running"}});
    GatherBatch batch;
    batch.node_name = node_name;
    batch.goal = goal;
    if (quantity) batch.output_item = output_item;
    const auto stored = [&](const char* key, std::int64_t fallback) {
        const auto it = run.find(key);
        return it != run.end() && it->is_number_integer() ? it->get<std::int64_t>() : fallback;
    };
    batch.actions_completed = stored("actions_completed", quantity ? 0 : stored("completed", 0));
    if (!quantity) {
        batch.completed = batch.actions_completed;
    } else if (run.value("baseline_quantity", nlohmann::json(nullptr)).is_null()) {
        auto* tool = dynamic_cast<Connector*>(connector());
        if (!tool) throw MiniError(life::MSG_NO_TOOL);
        const std::int64_t baseline = tool->item_quantity(*output_item);
        run_store_->set_run({{"baseline_quantity", baseline}, {"last_quantity", baseline}});
        batch.completed = 0;
    } else {
        batch.completed = observe_gather_quantity(*output_item, nlohmann::json::object());
    }
    run_store_->set_run(
        {{"state", "running"}, {"completed", batch.completed}, {"actions_completed", batch.actions_completed}});

    const char* unit = quantity ? "개" : "회";
    while (!goal || batch.completed < *goal) {
        check();
        popup_check_at_.reset();
        recover_gather_popup();
        GatherReceipt receipt("", node_id, 0, true);
        {
            const CoordinateSequence sequence = coordinate_sequence();
            const CoordinateRef link = gather_tape(node);
            receipt = GatherReceipt("gather/" + std::to_string(batch.actions_completed), node_id,
                                    std::chrono::duration<double>(clock().utc_now().time_since_epoch()).count(), true);
            status(node_name + " 시작 · 완료 " + life::of_goal(batch.completed, goal, unit));
            send_gather_start(node, link);
        }
        follow_gather_travel();
        count_gather_batch(*source, receipt, batch);
        if (goal && batch.completed >= *goal) break;
        wait_idle();
        wait_next_cycle("채집 한 묶음");
    }
    run_store_->set_run({{"completed", batch.completed}, {"state", "complete"}});
    return batch.completed;
}

LifeQueueService& LifeService::queue_view() {
    if (!queue_view_) queue_view_ = std::make_unique<life::QueueView>(*this);
    return *queue_view_;
}

life::SourceLife& LifeService::adaptive_life() {
    if (!life_port_) {
        screen_ = std::make_unique<life::ServiceLifeScreen>(*this);
        life_port_ = std::make_unique<life::SourceLife>(*screen_, *this);
        life_port_->set_field_owner([this] { return field_owner_ && field_owner_(); });
    }
    return *life_port_;
}

std::shared_ptr<CaptureSource> LifeService::make_capture(StreamFactory streams) {
    const std::uint32_t pid = game_window() ? game_window()->pid() : 0;
    if (capture_factory_) return capture_factory_(pid, std::move(streams), {}, {});
    return std::make_shared<NpcapSource>(pid, std::move(streams));
}

void LifeService::share_parent(LifeService& parent) {
    attach_window(parent.window());
    if (parent.ocr()) set_ocr(parent.ocr());
    capture_factory_ = parent.capture_factory_;
    child_ = true;
}

nlohmann::json LifeService::fishing(std::optional<std::int64_t> goal) { return life::ManualFishing(*this).run(goal); }

nlohmann::json LifeService::bag_cleanup(const std::string& name, const std::string& category, std::int64_t keep) {
    life::PreparedBagPort port(*this);
    return life::BagCleanup(*this, port).run(name, category, keep);
}

}  // namespace mini_torvek
