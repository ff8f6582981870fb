// The processing facility port on the game showing the shipped 1080p pool,
// with a facility whose works and stock live in the game tool: the level
// read from the heading gives the slot count, a batch registers from the bag
// with the run's receipt written before the first press, a storage-only
// batch registers once and confirms the storage question once, collect-all
// and the completion window are pressed once each, and bad requests are
// refused before any input. Every click lands inside a prepared rectangle.
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include <nlohmann/json.hpp>

#include "fixtures/error_text.hpp"
#include "fixtures/game_stand_in/processing_stand_in.hpp"
#include "fixtures/shipped_ocr.hpp"
#include "mini_torvek/life/multi_processing_port.hpp"
#include "mini_torvek/observe/focused_ocr.hpp"
#include "mini_torvek/observe/processing_screens.hpp"
#include "mini_torvek/window/game_window.hpp"
#include "mini_torvek/store/catalog.hpp"
#include "mini_torvek/store/store.hpp"

namespace mini_torvek::life {
namespace {

using nlohmann::json;

json stand_in_recipe(const std::string& id) {
    for (const auto& row : shared_catalog().processing_catalog().at("recipes")) {
        if (row.value("id", "") == id) return json::parse(row.dump());
    }
    throw std::runtime_error("no recipe " + id);
}

struct StandInFacility {
    fixtures::ToolDesk desk{{{{"Command", "get_items"}}, {{"Command", "get_altering_works"}}}};
    json recipe = stand_in_recipe("metal-01");
    ProcessingRecipe record = ProcessingRecipe::read(recipe);
    std::string material = recipe["materials"][0]["name"];
    int required = recipe["materials"][0]["required"];
    std::unique_ptr<fixtures::FacilityScene> scene;
    MultiProcessingPort port{desk.d.service};

    explicit StandInFacility(json stock, int level = 8) {
        scene = std::make_unique<fixtures::FacilityScene>(desk, recipe, level, std::move(stock));
        // The run has just opened the facility's list itself.
        port.recovery_opened("metal", ProcessingView::local);
        port.visit(record);
    }
    // The run's receipt of a registration batch, written in its before-send step.
    std::function<void()> receipt_writer(const char* kind = "register_batch") {
        return [this, kind] {
            desk.d.store.set_processing_pending({{"kind", kind},
                                                 {"recipe", recipe["id"]},
                                                 {"group", "metal"},
                                                 {"before_works", port.registration_before()}});
        };
    }
    json pending() { return desk.d.store.snapshot().value("processing_pending", json(nullptr)); }
};

TEST(ProcessingPortRegistration, BagBatchThenOneStorageRegistrationWithOneConfirm) {
    // Bag materials for 2 jobs, storage for 10; the facility at level 8 has 5 slots.
    StandInFacility f(json::array());
    f.scene->stock = json::array({fixtures::stock_row(f.material, 2 * f.required),
                                  fixtures::stock_row(f.material, 10 * f.required, "character_storage")});
    f.scene->finish_all();  // publishes the stock
    EXPECT_EQ(f.port.facility_capacity("metal"), 5);

    // The receipt is on disk when the game takes the first Register press.
    std::vector<bool> receipt_at_press;
    f.scene->on_press = [&](const std::string& what) {
        if (what == "register") receipt_at_press.push_back(!f.pending().is_null());
    };
    const MultiProcessingPort::Registration first = f.port.register_works(f.record, 5, f.receipt_writer());
    EXPECT_EQ(first.attempted, 2);
    EXPECT_EQ(first.registered, 2);
    EXPECT_EQ(first.before, json::array());
    EXPECT_EQ(first.after.size(), 2u);
    EXPECT_EQ(receipt_at_press, (std::vector<bool>{true, true}));
    EXPECT_EQ(f.scene->confirms, 0);
    EXPECT_FALSE(f.scene->question);
    EXPECT_EQ(f.scene->units("inventory"), 0);

    // Next boundary: nothing left in the bag, so one work draws on storage.
    f.desk.d.store.set_processing_pending(nullptr);
    json stored_tail;
    f.port.registration_tail_update = [&](const json& tail) { stored_tail = tail; };
    const MultiProcessingPort::Registration second = f.port.register_works(f.record, 3, f.receipt_writer());
    EXPECT_EQ(second.attempted, 1);
    EXPECT_EQ(second.registered, 1);
    EXPECT_EQ(f.scene->registers, 3);
    EXPECT_EQ(f.scene->confirms, 1);
    EXPECT_EQ(f.scene->units("character_storage"), 9 * f.required);
    // The tail was stored with its attempted mark, then removed once the work showed.
    EXPECT_TRUE(stored_tail.is_null());

    // Every click inside a prepared rectangle: the recipe card, Register or the storage Confirm.
    const Rect card = f.scene->recipe_card();
    int cards = 0, registers = 0, confirms = 0;
    for (const platform::POINT& p : f.scene->clicks) {
        cards += fixtures::FacilityScene::inside(p, card);
        registers += fixtures::FacilityScene::inside(p, f.scene->register_rect());
        confirms += fixtures::FacilityScene::inside(p, f.scene->storage_confirm_rect());
    }
    EXPECT_EQ(cards, 3);
    EXPECT_EQ(registers, 3);
    EXPECT_EQ(confirms, 1);
    EXPECT_EQ(f.scene->clicks.size(), 7u);
}

TEST(ProcessingPortRegistration, BadRequestsAreRefusedBeforeAnyInput) {
    StandInFacility f(json::array({fixtures::stock_row("구리 원석", 40)}));
    ProcessingRecipe renamed = f.record;
    renamed.name = "다른 이름";
    ProcessingRecipe other_materials = f.record;
    (*other_materials.materials)[0].required = 1;
    const struct {
        ProcessingRecipe recipe;
        int count;
        std::string message;
    } cases[] = {
        {f.record, 0, "가공 등록 건수 오류"},
        {f.record, 8, "가공 등록 건수 오류"},
        {renamed, 1, "멀티 가공 품목·재료 도감 불일치"},
        {other_materials, 1, "멀티 가공 품목·재료 도감 불일치"},
        {ProcessingRecipe::read(json{{"id", "nothing-01"}}), 1, "가공 지원 품목이 아닙니다."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fixtures::error_text([&] { f.port.register_works(c.recipe, c.count, f.receipt_writer()); }), c.message)
            << c.recipe.to_json().dump() << " " << c.count;
    }
    EXPECT_TRUE(f.scene->clicks.empty());
    EXPECT_TRUE(f.pending().is_null());
}

TEST(ProcessingPortRegistration, NoFreeSlotOrNoMaterialsSendsNothing) {
    const struct {
        const char* what;
        int bag_jobs;
        int works;
    } cases[] = {{"full", 3, 5}, {"no materials", 0, 0}};
    for (const auto& c : cases) {
        StandInFacility f(json::array());
        f.scene->stock = json::array({fixtures::stock_row(f.material, c.bag_jobs * f.required)});
        for (int i = 0; i < c.works; ++i) {
            f.scene->works.push_back({{"DisplayName", f.recipe["name"]}, {"FacilityName", "금속 가공 시설"}, {"IsCompleted", false}});
        }
        f.scene->finish_all();
        const MultiProcessingPort::Registration r = f.port.register_works(f.record, 2, f.receipt_writer());
        EXPECT_EQ(r.attempted, 0) << c.what;
        EXPECT_EQ(r.after, r.before) << c.what;
        EXPECT_TRUE(f.scene->clicks.empty()) << c.what;
        EXPECT_TRUE(f.pending().is_null()) << c.what;
    }
}

TEST(ProcessingPortCapacity, LevelsOutsideTheTableAndTooManyWorksStopTheBoundary) {
    {
        // A level the shipped table does not list: no count is guessed.
        StandInFacility f(json::array(), 99);
        EXPECT_EQ(fixtures::error_text([&] { f.port.facility_capacity("metal"); }),
                  "현재 가공 시설 레벨의 원본 슬롯 수를 확인하지 못했습니다.");
    }
    StandInFacility f(json::array());
    json seven = json::array();
    for (int i = 0; i < 7; ++i) {
        seven.push_back({{"DisplayName", f.recipe["name"]}, {"FacilityName", "금속 가공 시설"}, {"IsCompleted", false}});
    }
    EXPECT_EQ(fixtures::error_text([&] { f.port.capacity("metal", seven); }), "가공 시설 레벨과 현재 작업 목록을 다시 확인합니다.");
    // The cached level was dropped: the next read takes the heading again.
    EXPECT_FALSE(f.port.known_capacity("metal"));
    EXPECT_EQ(f.port.facility_capacity("metal"), 5);
    EXPECT_EQ(f.port.known_capacity("metal"), 5);
}

TEST(ProcessingPortCollection, CollectAllOnceThenTheCompletionWindowAndItsReceipt) {
    StandInFacility f(json::array({fixtures::stock_row("구리 원석", 40)}));
    f.port.register_works(f.record, 2, f.receipt_writer());
    f.desk.d.store.set_processing_pending(nullptr);
    // Still running: nothing is pressed.
    const json running = f.port.works("metal");
    MultiProcessingPort::Collection none = f.port.collect("metal", running, f.receipt_writer("collect_batch"));
    EXPECT_EQ(none.attempted, 0);
    EXPECT_FALSE(none.confirmed);
    EXPECT_EQ(f.scene->collects, 0);

    f.scene->finish_all();
    // A press that only opened one slot's detail removes nothing and leaves no
    // completion-window receipt.
    f.scene->collect_hits_slot = true;
    const MultiProcessingPort::Collection missed =
        f.port.collect("metal", f.port.works("metal"), f.receipt_writer("collect_batch"));
    EXPECT_EQ(missed.collected, 0);
    EXPECT_EQ(missed.attempted, 1);
    EXPECT_TRUE(f.port.collection_cleanup().is_null());
    f.desk.d.store.set_processing_pending(nullptr);
    f.scene->collect_hits_slot = false;
    f.scene->collects = 0;
    const MultiProcessingPort::Collection done =
        f.port.collect("metal", f.port.works("metal"), f.receipt_writer("collect_batch"));
    EXPECT_EQ(done.collected, 2);
    EXPECT_EQ(done.attempted, 1);
    EXPECT_EQ(done.confirmed, true);
    EXPECT_EQ(f.scene->collects, 1);
    EXPECT_EQ(f.scene->result_confirms, 1);
    EXPECT_EQ(f.port.collection_cleanup(),
              (json{{"kind", "processing"}, {"group", "metal"}, {"recipe", "metal-01"}, {"task_identity", nullptr}}));
    // Back on the list (its heading and rings seen), the tail settles and the receipt goes.
    // The list's five rings are read in the shipped queue grid.
    const std::optional<ProcessingPort::QueueReading> rings = f.port.read_source_queue(f.desk.d.window->capture(), "metal");
    ASSERT_TRUE(rings);
    EXPECT_EQ(rings->slots.size(), 5u);
    const std::optional<json> settled = f.port.settle_collection_tail();
    ASSERT_TRUE(settled);
    EXPECT_EQ(*settled, (json{{"group", "metal"}, {"state", "local"}, {"collect_replayed", false}}));
    EXPECT_TRUE(f.port.collection_cleanup().is_null());
    EXPECT_EQ(f.scene->collects, 1);
}

// The whole way on the shipped data, read by the OCR stand-in answering
// from the drawn texts and again by the shipped models: from the field
// to the metal facility's town (one move request, one town-move Confirm, one
// T), the level read from the heading (8: five slots), two works registered
// from the bag with the run's receipt on disk before the first Register
// press, at the next boundary one work from storage with the storage
// question confirmed once, then collect-all once, the completion window
// confirmed and its receipt cleared. Every click lands inside a prepared
// rectangle.
void from_the_field_to_registrations_and_a_collection(bool shipped_models) {
    fixtures::ToolDesk desk{{{{"Command", "get_items"}}, {{"Command", "get_altering_works"}}}};
    if (shipped_models) desk.d.service.set_ocr(fixtures::shipped_ocr_reader(desk.d.g.clock));
    const json recipe = stand_in_recipe("metal-01");
    const ProcessingRecipe record = ProcessingRecipe::read(recipe);
    const std::string material = recipe["materials"][0]["name"];
    const int required = recipe["materials"][0]["required"];
    fixtures::FacilityScene scene(desk, recipe, 8,
                                  json::array({fixtures::stock_row(material, 2 * required),
                                               fixtures::stock_row(material, 10 * required, "character_storage")}),
                                  json::array(), true);
    MultiProcessingPort port(desk.d.service);
    const auto pending = [&] { return desk.d.store.snapshot().value("processing_pending", json(nullptr)); };
    const auto receipt = [&] {
        desk.d.store.set_processing_pending(
            {{"kind", "register_batch"}, {"recipe", "metal-01"}, {"group", "metal"}, {"before_works", port.registration_before()}});
    };
    std::vector<bool> receipt_at_press;
    scene.on_press = [&](const std::string& what) {
        if (what == "register") receipt_at_press.push_back(!pending().is_null());
    };

    // A wait that never ends fails the test instead of hanging it.
    const base::MonoTime limit = desk.d.g.clock.monotonic_now() + std::chrono::minutes(10);
    desk.d.service.set_check_bound([&] {
        if (desk.d.g.clock.monotonic_now() > limit) throw Cancelled("the stand-in never reached the expected screen");
    });
    const MultiProcessingPort::Registration bag = port.register_works(record, 5, receipt);
    EXPECT_EQ(scene.moves, 1);
    EXPECT_EQ(scene.travel_confirms, 1);
    EXPECT_EQ(scene.wings, 1);
    EXPECT_EQ(port.known_capacity("metal"), 5);
    EXPECT_EQ(bag.attempted, 2);
    EXPECT_EQ(bag.registered, 2);
    EXPECT_EQ(receipt_at_press, (std::vector<bool>{true, true}));
    EXPECT_EQ(scene.confirms, 0);
    desk.d.store.set_processing_pending(nullptr);

    const MultiProcessingPort::Registration stored = port.register_works(record, 3, receipt);
    EXPECT_EQ(stored.attempted, 1);
    EXPECT_EQ(stored.registered, 1);
    EXPECT_EQ(scene.confirms, 1);
    desk.d.store.set_processing_pending(nullptr);

    scene.finish_all();
    const MultiProcessingPort::Collection collected = port.collect("metal", port.works("metal"), [&] {
        desk.d.store.set_processing_pending({{"kind", "collect_batch"}, {"recipe", "metal-01"}, {"group", "metal"},
                                             {"before_works", port.collection_before()}});
    });
    EXPECT_EQ(collected.collected, 3);
    EXPECT_EQ(scene.collects, 1);
    EXPECT_EQ(scene.result_confirms, 1);
    desk.d.store.set_processing_pending(nullptr);
    ASSERT_TRUE(port.settle_collection_tail());
    EXPECT_TRUE(port.collection_cleanup().is_null());

    const std::vector<Rect> prepared{scene.tab_rect(),           scene.facility_card(),        scene.move_rect(),
                                     scene.travel_confirm_rect(), scene.recipe_card(),          scene.register_rect(),
                                     scene.storage_confirm_rect(), scene.collect_rect(5),       scene.result_rect()};
    for (const platform::POINT& p : scene.clicks) {
        EXPECT_TRUE(std::any_of(prepared.begin(), prepared.end(), [&](const Rect& r) { return fixtures::FacilityScene::inside(p, r); }))
            << p.x << "," << p.y;
    }
    EXPECT_EQ(scene.clicks.size(), 4u + 3u + 3u + 1u + 2u);  // route, cards, registers, confirm, collect
}

TEST(ProcessingPortEndToEnd, FromTheFieldToRegistrationsAndACollection) { from_the_field_to_registrations_and_a_collection(false); }

TEST(ProcessingPortEndToEnd, FromTheFieldToRegistrationsAndACollectionWithTheShippedOcrModels) {
    from_the_field_to_registrations_and_a_collection(true);
}

// Texts drawn inside observation bands: (role, share of the band's height, text).
void show_bands(fixtures::ToolDesk& desk, const std::vector<std::tuple<std::string, double, std::string>>& texts) {
    fixtures::FrameBuilder frame(1920, 1080, {30, 30, 40});
    const auto& bands = desk.d.runtime->prepared_bundle("life.observation", json::object());
    for (const auto& [role, share, text] : texts) {
        const json roi = find_prepared_role(bands, role)->metadata().at("normalized_roi");
        const double top = roi[1].get<double>(), bottom = roi[3].get<double>();
        frame.text(text, cv::Point(static_cast<int>(roi[0].get<double>() * 1920) + 10,
                                   static_cast<int>((top + share * (bottom - top)) * 1080) + 5),
                   16, {240, 240, 240});
    }
    desk.d.show(frame);
    desk.d.engine->show(frame);
}

int escapes(fixtures::ToolDesk& desk) {
    const std::vector<int> keys = desk.keys();
    return static_cast<int>(std::count(keys.begin(), keys.end(), 0x1B));
}

// Recovery only observes: an unknown overlay gets one ESC once it has stayed
// unknown for 8 s, never a second, and the recovery ends at its deadline.
TEST(ProcessingPortRecovery, AnUnknownScreenGetsAtMostOneEscape) {
    StandInFacility f(json::array());
    show_bands(f.desk, {});
    f.port.set_owned_view(true);
    const base::MonoTime start = f.desk.d.g.clock.monotonic_now();
    EXPECT_EQ(fixtures::error_text([&] { f.port.recover("metal", base::Seconds(15.0)); }),
              "현재 가공 화면을 다시 확인합니다. 작업·입력 기록은 보존합니다.");
    EXPECT_GE(f.desk.d.g.clock.monotonic_now() - start, std::chrono::seconds(15));
    EXPECT_EQ(escapes(f.desk), 1);
    EXPECT_EQ(fixtures::error_text([&] { f.port.recover("metal", base::Seconds(15.0)); }),
              "현재 가공 화면을 다시 확인합니다. 작업·입력 기록은 보존합니다.");
    EXPECT_EQ(escapes(f.desk), 1);
    // Without an owned view or a pending receipt nothing is closed at all.
    StandInFacility other(json::array());
    show_bands(other.desk, {});
    other.port.set_owned_view(false);
    EXPECT_THROW(other.port.recover("metal", base::Seconds(15.0)), processing_screens::ProcessingViewUncertain);
    EXPECT_EQ(escapes(other.desk), 0);
}

// A facility identified on a screen the port does not own is left only
// when it is the one facility there.
TEST(ProcessingPortVisit, AnotherFacilityIsLeftOnlyWhenItIsTheOnlyOneRecognised) {
    const struct {
        std::vector<std::string> headings;
        bool left;
        int escapes;
    } cases[] = {
        {{"목재 가공"}, true, 2},  // its detail, then its list
        {{"목재 가공", "옷감 가공"}, false, 0},
    };
    for (const auto& c : cases) {
        StandInFacility f(json::array());
        std::vector<std::tuple<std::string, double, std::string>> texts{
            {"processing.recipe.body", 0.4, "필요한 재료"}, {"processing.register", 0.1, "가공하기"}};
        double share = 0.05;
        for (const std::string& heading : c.headings) texts.emplace_back("processing.facility.heading", share, heading), share += 0.45;
        show_bands(f.desk, texts);
        EXPECT_EQ(f.port.leave_other_observed_facility("metal", f.desk.d.window->capture()), c.left) << c.headings.size();
        EXPECT_EQ(escapes(f.desk), c.escapes) << c.headings.size();
    }
}

// The port's own move: a plain field is arrival only when the game says it
// no longer travels; with the flag absent the wait goes on, and leaving
// refuses while the move may still run.
TEST(ProcessingPortTravel, AFieldIsNoArrivalWhileTheTravelFlagIsAbsent) {
    const struct {
        json activity;
        bool arrives;
    } cases[] = {
        {json{{"IsAutoPlaying", false}}, false},
        {json{{"IsAutoTraveling", false}, {"IsAutoPlaying", false}}, true},
    };
    for (const auto& c : cases) {
        StandInFacility f(json::array());
        f.desk.cli.live("get_activity", c.activity);
        f.port.recovery_opened("metal", ProcessingView::remote);
        const CoordinateRef move = f.desk.d.runtime->prepared_ref(
            "processing.facility.travel", "processing.facility.travel",
            {{"facility_id", "metal"}, {"remote", true}, {"move_visible", true}, {"upgrade_visible", false},
             {"branch_basis", "owned-remote-upgrade-hidden-initial-candidate"}});
        f.desk.d.show_hud_field();
        // The job is stopped after a minute of waiting.
        const base::MonoTime until = f.desk.d.g.clock.monotonic_now() + std::chrono::seconds(60);
        f.desk.d.service.set_check_bound([&] {
            if (f.desk.d.g.clock.monotonic_now() > until) throw Cancelled("stopped");
        });
        std::string reached;
        try {
            f.port.travel("metal", move);
            reached = "local";
        } catch (const Cancelled&) {
        }
        // Only `local` ends the move; a field is waited through either way.
        EXPECT_EQ(reached, "") << c.activity.dump();
        f.desk.d.service.set_check_bound({});
        EXPECT_EQ(f.port.travel_group(), std::optional<std::string>("metal"));
        if (c.arrives) {
            EXPECT_EQ(f.port.wait_for("metal", {ProcessingView::local, ProcessingView::field}), ProcessingView::field);
        } else {
            EXPECT_EQ(fixtures::error_text([&] { f.port.leave_recipe(&f.record); }),
                      "설비 이동 중에는 화면을 닫지 않고 도착 상태를 다시 확인합니다.");
        }
        EXPECT_EQ(escapes(f.desk), 0);
    }
}

// The storage question's Confirm: pressed once per fresh observation of the
// exact, live popup of the armed registration, never for an older one, a
// grey button, a restored registration whose recipe is not proven under the
// popup, or when the user acted between the capture and the press.
TEST(StorageConfirmation, PressesOnlyTheLivePopupOfTheArmedRegistration) {
    const auto confirms = [](StandInFacility& f) { return f.scene->confirms; };
    {
        StandInFacility f(json::array());
        f.scene->show_question();
        SourceStorageConfirmation confirmation(f.desk.d.service, &f.port);
        const auto older = confirmation.arm(f.record);
        const auto owner = confirmation.arm(f.record);
        EXPECT_FALSE(confirmation.confirm_if_visible(older));
        EXPECT_EQ(confirms(f), 0);
        int hooked = 0;
        EXPECT_TRUE(confirmation.confirm_if_visible(owner, [&] { ++hooked; }));
        EXPECT_TRUE(owner->confirm_attempted);
        EXPECT_EQ(hooked, 1);
        EXPECT_EQ(confirms(f), 1);
        // Gone from the screen: nothing more.
        EXPECT_FALSE(confirmation.confirm_if_visible(owner));
        EXPECT_EQ(confirms(f), 1);
    }
    {
        StandInFacility f(json::array());
        f.scene->live_confirm = false;
        f.scene->show_question();
        SourceStorageConfirmation confirmation(f.desk.d.service, &f.port);
        EXPECT_FALSE(confirmation.confirm_if_visible(confirmation.arm(f.record)));
        EXPECT_TRUE(f.scene->clicks.empty());
    }
    {
        // Restored from a durable record: the detail under the popup must show the recipe.
        StandInFacility f(json::array());
        f.scene->show_question();
        SourceStorageConfirmation confirmation(f.desk.d.service, &f.port);
        const auto owner = confirmation.arm(f.record, true);
        EXPECT_EQ(fixtures::error_text([&] { confirmation.confirm_if_visible(owner); }),
                  "등록 후 문맥 변경 · 현재 보관함 전송창의 품목·재료 재확인 필요");
        EXPECT_TRUE(f.scene->clicks.empty());
        EXPECT_FALSE(owner->confirm_attempted);
        f.scene->detail_under = true;
        f.scene->show_question();
        EXPECT_TRUE(confirmation.confirm_if_visible(owner));
        EXPECT_FALSE(confirmation.recipe_proof_required());
        EXPECT_EQ(confirms(f), 1);
    }
    {
        // The user moves the mouse while the popup is being read.
        StandInFacility f(json::array());
        f.scene->show_question();
        SourceStorageConfirmation confirmation(f.desk.d.service, &f.port);
        const auto owner = confirmation.arm(f.record);
        f.desk.d.engine->failures.push_back([&] {
            f.desk.d.g.clock.advance(std::chrono::milliseconds(50));
            f.desk.d.g.desktop->user_move(f.desk.d.g.now(), 300, 300);
        });
        EXPECT_FALSE(confirmation.confirm_if_visible(owner));
        EXPECT_FALSE(owner->confirm_attempted);
        EXPECT_TRUE(f.scene->clicks.empty());
    }
}

TEST(StorageConfirmation, AFrameOfAnotherSizeIsNeverReadAsThePopup) {
    StandInFacility f(json::array());
    f.scene->show_question();
    const PreparedBundle& rows = f.desk.d.runtime->prepared_bundle(STORAGE_SCENE, storage_state("metal-01", "metal"));
    FocusedOCR reader(f.desk.d.engine, f.desk.d.g.clock);
    const GameFrame frame = f.desk.d.window->capture();
    const RuleSnapshotPtr rules = f.desk.d.service.rules();
    EXPECT_TRUE(storage_popup_visible(*rules, reader, frame, {1920, 1080}, rows));
    EXPECT_FALSE(storage_popup_visible(*rules, reader, frame, {1600, 900}, rows));
}

}  // namespace
}  // namespace mini_torvek::life
