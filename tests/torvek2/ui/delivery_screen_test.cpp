// The typed read of the game's delivery window: its offered stacks, its
// requirements with their selections and allowed sheets, its item rows,
// and the last-moment guard that sees a selection change between the probe
// and the click.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/quest_ui/engine_fakes.hpp"
#include "fixtures/quest_ui/guard_context.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "fixtures/quest_ui/quest_ui_session.hpp"
#include "torvek2/records/latest_frame.hpp"
#include "torvek2/records/scene_observation.hpp"
#include "torvek2/ui/quest_ui_actions.hpp"

namespace torvek2 {
namespace {

namespace qa = quest_ui_actions;
using fixtures::error_text;
using mini_torvek::MapReadPending;
using mini_torvek::MemoryValueError;
using nlohmann::json;
using fixtures::DeliveryDesc;
using fixtures::quest_ui::DeliveryScreenKit;

// A default policy proof as the engine's policy reader gives it.
const json POLICY = {{"kind", "DefaultDeliverPolicy"}, {"confirmed", true}, {"equipped_item_ids", json::array()}};

TEST(DeliveryScreen, TheDeliveryReadIsTheWindowsStacksRequirementsSelectionsAndRows) {
    DeliveryScreenKit k;
    k.publish();
    fixtures::quest_ui::DeliveryReaderFake policy{POLICY, k.component};
    qa::DeliveryReaders readers;
    readers.policy = policy.reader();
    const json snapshot = k.delivery_session(nullptr, readers)->current_layout("delivery.item");
    const json& details = snapshot["details"];
    EXPECT_EQ(details["typed_selection_complete"], true);
    ASSERT_EQ(details["deliverable_items"].size(), 2u);
    EXPECT_EQ(details["deliverable_items"][1]["item_pointer"], k.item_ids[1]);
    EXPECT_EQ(details["deliverable_items"][1]["table_domain"], "QuestFakeItemSheet");
    ASSERT_EQ(details["delivery_contexts"].size(), 2u);
    const json& second = details["delivery_contexts"][1];
    EXPECT_EQ(second["target_amount"], 2);
    EXPECT_EQ(second["allowed_sheet_ids"], json({5}));
    EXPECT_EQ(second["selected_amount"], 2);
    EXPECT_EQ(second["allow_locked_item"], false);
    EXPECT_EQ(second["selected_items"],
              json({{{"item_id", "7000000002"}, {"item_pointer", k.item_ids[1]}, {"sheet_id", 5}, {"name", "빨간 열매"}, {"count", 2},
                     {"table_domain", "QuestFakeItemSheet"}, {"item_type", 5}, {"item_type_name", "QuestFakeItem"}}}));
    EXPECT_EQ(second["source"], qa::DELIVERY_CONTEXT_SOURCE);
    // The policy proof is kept; the engine has no group reader here.
    EXPECT_EQ(policy.calls, 1);
    EXPECT_EQ(details["delivery_policy"], POLICY);
    EXPECT_EQ(details["delivery_group"], json({{"confirmed", false}, {"reason", qa::MSG_GROUP_READER}}));
    // The model's offered rows carry each stack's callback and caption.
    const json& rows = details["model"]["deliverableItems"];
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1]["index"], 1);
    EXPECT_EQ(rows[1]["values"]["onclick"], json({{"event_present", true}, {"event_id", DeliveryScreenKit::ITEM_EVENT + 1}}));
    EXPECT_EQ(rows[1]["item_data"]["displayName"], "빨간 열매");
    EXPECT_EQ(details["model"]["targetDeliverItems"].size(), 2u);
    // The slots and the submit button, each bound to its model callback.
    ASSERT_EQ(snapshot["candidates"].size(), 3u);
    EXPECT_EQ(snapshot["candidates"][2]["tag"], DeliveryScreenKit::SUBMIT_TAG);
    EXPECT_EQ(snapshot["candidates"][2]["model_event_id"], DeliveryScreenKit::SUBMIT_EVENT);
    EXPECT_EQ(snapshot["candidates"][0]["model_event_id"], DeliveryScreenKit::ITEM_EVENT);
    EXPECT_EQ(snapshot["ui_pointer"], k.delivery);
}

TEST(DeliveryScreen, AWindowWhoseSelectionCannotBeProvenIsNotRead) {
    const struct {
        const char* name;
        std::function<void(DeliveryDesc&)> change;
        std::string message;  // empty: read
        bool pending = false;
        std::function<void(const json&)> check = [](const json&) {};
    } cases[] = {
        {"nothing selected yet",
         [](DeliveryDesc& d) {
             for (auto& c : d.contexts) c.picks.clear();
         },
         "", false,
         [](const json& contexts) {
             for (const json& c : contexts) {
                 EXPECT_EQ(c["selected_items"], json::array());
                 EXPECT_EQ(c["selected_amount"], 0);
             }
         }},
        {"a selection named with other spaces", [](DeliveryDesc& d) { d.contexts[0].picks[0].name = " 빨간열매 "; }, ""},
        {"more than the stack holds", [](DeliveryDesc& d) { d.contexts[0].picks[0].count = 3; }, std::string(qa::MSG_SELECTION_METADATA)},
        {"none of the stack", [](DeliveryDesc& d) { d.contexts[0].picks[0].count = 0; }, std::string(qa::MSG_SELECTION_METADATA)},
        {"a stack no longer offered", [](DeliveryDesc& d) { d.contexts[0].picks[0].foreign = true; }, std::string(qa::MSG_SELECTION_NOT_OFFERED),
         true},
        {"a requirement of nothing", [](DeliveryDesc& d) { d.contexts[1].amount = 0; }, std::string(qa::MSG_REQUIREMENT_NOT_POSITIVE)},
        {"129 allowed sheets",
         [](DeliveryDesc& d) {
             d.contexts[1].allowed.clear();
             for (std::int32_t i = 0; i < 129; ++i) d.contexts[1].allowed.push_back(5 + i);
         },
         std::string(qa::MSG_SHEET_BOUND)},
        {"128 allowed sheets",
         [](DeliveryDesc& d) {
             d.contexts[1].allowed.clear();
             for (std::int32_t i = 0; i < 128; ++i) d.contexts[1].allowed.push_back(5 + i);
         },
         ""},
        {"a selection of a sheet the slot does not take", [](DeliveryDesc& d) { d.contexts[0].allowed = {6}; },
         std::string(qa::MSG_SELECTED_NOT_ALLOWED)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeliveryDesc desc;
        c.change(desc);
        DeliveryScreenKit k(desc);
        k.publish();
        auto session = k.delivery_session();
        const auto read = [&] { return session->current_layout("delivery.item"); };
        if (c.message.empty()) {
            c.check(read()["details"]["delivery_contexts"]);
        } else if (c.pending) {
            EXPECT_EQ(error_text<MapReadPending>(read), c.message);
        } else {
            EXPECT_EQ(error_text<MemoryValueError>(read), c.message);
        }
    }
}

TEST(DeliveryScreen, AFailingPolicyOrGroupReadStillYieldsTheRequirements) {
    DeliveryScreenKit k;
    k.publish();
    qa::DeliveryReaders readers;
    readers.policy = fixtures::quest_ui::failing_delivery_reader<MemoryValueError>("Delivery policy source pins changed");
    readers.group = fixtures::quest_ui::failing_delivery_reader<MapReadPending>("Current UI singleton unavailable");
    const json details = k.delivery_session(nullptr, readers)->current_layout("delivery.item")["details"];
    EXPECT_EQ(details["delivery_contexts"].size(), 2u);
    EXPECT_EQ(details["delivery_policy"], json({{"confirmed", false}, {"reason", "Delivery policy source pins changed"}}));
    EXPECT_EQ(details["delivery_group"], json({{"confirmed", false}, {"reason", "Current UI singleton unavailable"}}));
    // Without readers the proofs are unconfirmed, never absent.
    const json bare = k.delivery_session()->current_layout("delivery.item")["details"];
    EXPECT_EQ(bare["delivery_policy"], json({{"confirmed", false}, {"reason", qa::MSG_POLICY_READER}}));
}

TEST(DeliveryScreen, ADialogueModelPassesThroughButBecomesTheCurrentUi) {
    fixtures::quest_ui::DialogueScreenKit k;
    k.publish();
    auto typed = k.quest_session();
    auto plain = k.layout_session();
    const auto fields = typed->declared_fields(k.helper, "DialogueKeywordUI");
    EXPECT_EQ(typed->current_model(k.helper, fields), plain->current_model(k.helper, plain->declared_fields(k.helper, "DialogueKeywordUI")));
    EXPECT_EQ(typed->current_ui(), k.helper);
}

// ---- probe, then click, on the delivery window ----

// The delivery window on a virtual clock: its submit button's game object is
// a final pointer target, and the one pointer cache lies away from it.
struct SubmitProbeKit {
    DeliveryScreenKit k;
    base::VirtualClock clock{base::WallTime{std::chrono::seconds{1'800'000'000}}, false};
    json frame;
    InputContext context;
    int opened = 0;
    qa::PointerGuard guard = qa::make_pointer_guard([this] { return LatestFrame::of(frame); },
                                                    [this](std::uint32_t) -> std::unique_ptr<qa::PointerSceneSession> {
                                                        ++opened;
                                                        return std::make_unique<DeliveryScreenKit::Scene>(k.delivery_session(&clock));
                                                    });

    SubmitProbeKit() {
        k.pointer.build({{1, {5, 5}, 10.0f, {k.target}}}, {k.target, k.button_object(k.buttons.size() - 1)});
        k.publish();
        const std::string started = k.delivery_session()->reader().started_at_text();
        frame = observed("f-1");
        frame["process_started_at"] = started;
        context = fixtures::quest_ui::guard_context(k.image.pid, started);
    }
    json observed(const std::string& id) {
        const std::string now = base::iso_utc(clock.utc_now());
        json f = k.frame(id);
        f["captured_at"] = now;
        f["session_id"] = "s-1";
        f["character_id"] = 77;
        f["viewport"] = {{"width", 2880}, {"height", 1620}};
        f["input_owner"] = {{"continuous", true}, {"epoch", "epoch-1"}, {"observed_at", now}};
        if (frame.is_object()) f["process_started_at"] = frame["process_started_at"];
        return f;
    }
    // The submit button as the tick's typed read sees it.
    std::pair<json, json> submit() {
        auto session = k.delivery_session(&clock);
        const json snapshot = session->attach_current_geometry(session->current_layout("delivery.item"), frame);
        for (const json& c : snapshot["candidates"]) {
            if (c["tag"] == DeliveryScreenKit::SUBMIT_TAG) return {c, snapshot};
        }
        throw std::logic_error("no submit button");
    }
};

TEST(DeliveryScreen, OneMoreSelectedItemBetweenProbeAndClickStopsTheClick) {
    SubmitProbeKit s;
    const auto [candidate, snapshot] = s.submit();
    const json probe = qa::prepare_pointer_proposal(TORVEK_BIN_DIR, candidate, snapshot, s.frame);
    ASSERT_EQ(probe["input_kind"], "pointer_probe");
    const json binding = probe["probe_context"];
    EXPECT_EQ(s.opened, 0);
    EXPECT_TRUE(s.guard(binding, s.context, "pointer_probe").confirmed);

    // The probe was sent and the game's pointer cache moved to its pixel.
    s.clock.advance(std::chrono::milliseconds(200));
    const std::string dispatched = base::iso_utc(s.clock.utc_now());
    s.k.pointer.move_cache(0, {binding["point_screen"][0].get<float>(), binding["point_screen"][1].get<float>()}, 10.5f);
    s.clock.advance(std::chrono::milliseconds(100));
    s.frame = s.observed("f-2");
    s.frame["pointer_probe_receipt"] = {{"status", "sent_unconfirmed"},
                                        {"operation_id", "op-1"},
                                        {"dispatch_finished_at", dispatched},
                                        {"command", {{"kind", "pointer_probe"}, {"probe_context", binding}}}};
    const SceneObservation clicked = s.guard(binding, s.context, "pointer_click");
    EXPECT_TRUE(clicked.confirmed);
    EXPECT_EQ(clicked.pointer_verified->at("probe_operation_id"), "op-1");

    // The player adds one more stack to the first slot before the click.
    s.k.select(0, 1, 1);
    EXPECT_EQ(error_text<std::invalid_argument>([&] { s.guard(binding, s.context, "pointer_click"); }), qa::MSG_SCENE_CHANGED);
    EXPECT_EQ(s.opened, 3);  // a fresh session for every phase
}

}  // namespace
}  // namespace torvek2
