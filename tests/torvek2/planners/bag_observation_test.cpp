// The bag observation of one frame on the shipped glyph images and bag
// layout: the HUD bag ring and the warning texts, the bag window's heading,
// an owned search's result cells, and the provider's binding to the frame.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "fixtures/bag_hud.hpp"
#include "fixtures/fake_ocr.hpp"
#include "fixtures/game_frames.hpp"
#include "fixtures/hud_glyphs.hpp"
#include "fixtures/rules.hpp"
#include "fixtures/temp_dir.hpp"
#include "torvek2/snapshot/current_context.hpp"
#include "torvek2/planners/arbeit_targets.hpp"
#include "bag_canvas_kit.hpp"
#include "torvek2/planners/bag_recovery.hpp"
#include "torvek2/ui/paths.hpp"

namespace torvek2 {
namespace {

using nlohmann::json;
namespace br = bag_recovery;
namespace fs = std::filesystem;

constexpr const char* CAPTURED = "2026-12-17T10:00:09.800Z";

fs::path data_root() { return fs::path(TORVEK_SOURCE_DIR); }

json text_row(const std::string& text, double cx, double cy, double score = 0.95) {
    return {{"text", text}, {"score", score}, {"box", {cx - 40, cy - 12, cx + 40, cy + 12}}};
}

// A field frame with the HUD bag button and its ring.
cv::Mat ring_frame(int width, int height, fixtures::BagRingPaint ring, bool glyph = true) {
    fixtures::FrameBuilder b(width, height, {60, 96, 140});
    if (glyph) fixtures::bag_capacity_hud(b, ring);
    return b.image().clone();
}

TEST(BagObstruction, TheRingIsReadOnlyOnA16By9FieldAtUi70) {
    const struct {
        const char* name;
        int width, height;
        fixtures::BagRingPaint ring;
        bool glyph;
        bool field;
        json percent;
        bool quest_hud;
        json blocked;
        json missing;
    } cases[] = {
        {"70 % red at 1920 x 1080", 1920, 1080, {0.7}, true, true, 70, true, true, nullptr},
        {"70 % red at 3840 x 2160", 3840, 2160, {0.7}, true, true, 70, true, true, nullptr},
        {"70 % amber", 1920, 1080, {0.3}, true, true, 70, true, false, nullptr},
        {"half and half", 1920, 1080, {0.5}, true, true, 70, true, nullptr, {"current_bag_capacity_indicator"}},
        {"a dull ring", 1920, 1080, {0, false}, true, true, 70, true, nullptr, {"current_bag_capacity_ring_visible"}},
        {"2560 x 1600", 2560, 1600, {0.7}, true, true, 70, true, nullptr, {"current_16_9_UI70_field_for_retained_bag_ring"}},
        {"UI 80", 1920, 1080, {0.7}, true, true, 80, true, nullptr, {"current_16_9_UI70_field_for_retained_bag_ring"}},
        {"not the field", 1920, 1080, {0.7}, true, false, 70, true, nullptr, {"current_16_9_UI70_field_for_retained_bag_ring"}},
        {"narrower than 640", 624, 351, {0.7}, true, true, 70, true, nullptr, {"current_16_9_UI70_field_for_retained_bag_ring"}},
        {"no quest HUD", 1920, 1080, {0.7}, true, true, 70, false, nullptr, {"current_quest_HUD_ring_context"}},
        {"no glyph", 1920, 1080, {0.7}, false, true, 70, true, nullptr, {"current_bag_glyph_match"}},
    };
    for (const auto& c : cases) {
        const cv::Mat image = ring_frame(c.width, c.height, c.ring, c.glyph);
        json rows = json::array();
        if (c.quest_hud) rows.push_back(text_row("퀘스트", c.width * 0.85, c.height * 0.3, 0.8));
        const json answer = br::read_bag_obstruction(image, rows, c.field, c.percent, data_root());
        EXPECT_EQ(answer["bag_blocked"], c.blocked) << c.name << ": " << answer.dump();
        if (c.missing.is_null()) {
            EXPECT_FALSE(answer.contains("missing")) << c.name;
            EXPECT_EQ(answer["basis"], "current_source_bag_glyph_and_ring") << c.name;
            EXPECT_GE(answer["match_score"].get<double>(), 0.82) << c.name;
            EXPECT_EQ(answer["source_ref"], "data/arbeit-bag-source/observation-manifest.json");
        } else {
            EXPECT_EQ(answer["missing"], c.missing) << c.name;
        }
    }
}

TEST(BagObstruction, AWarningPhraseCountsOnlyWhereTheGameShowsItAndReadCertainly) {
    // 2560 x 1600 has no ring reading, so only the warning can tell.
    const cv::Mat image = ring_frame(2560, 1600, {0.7});
    const struct {
        const char* name;
        json row;
        json blocked;
    } cases[] = {
        {"upper band", text_row("가방이 가득 찼습니다", 1280, 1600 * 0.2), true},
        {"lower band", text_row("소지 무게를 초과했습니다", 1280, 1600 * 0.85), true},
        {"read at 0.89", text_row("가방이 가득 찼습니다", 1280, 1600 * 0.2, 0.89), nullptr},
        {"centred at half height", text_row("가방이 가득 찼습니다", 1280, 800), nullptr},
        {"at the left edge", text_row("가방이 가득 찼습니다", 2560 * 0.1, 1600 * 0.2), nullptr},
        {"another notice", text_row("퀘스트를 완료했습니다", 1280, 1600 * 0.2), nullptr},
    };
    for (const auto& c : cases) {
        const json answer = br::read_bag_obstruction(image, json::array({c.row}), true, 70, data_root());
        EXPECT_EQ(answer["bag_blocked"], c.blocked) << c.name;
        if (c.blocked == json(true)) {
            EXPECT_EQ(answer["basis"], "current_exact_bag_warning");
            EXPECT_EQ(answer["observed"], c.row);
        }
    }
}

TEST(BagObstruction, AGlyphFileWhoseDigestDiffersFromTheManifestIsNotUsed) {
    // A data root of its own: the shipped manifest with one digest changed.
    fixtures::TempDir root;
    const fs::path source = data_root() / br::BAG_SOURCE_FOLDER;
    fs::create_directories(root.path() / br::BAG_SOURCE_FOLDER);
    fs::copy(source, root.path() / br::BAG_SOURCE_FOLDER, fs::copy_options::recursive);
    json manifest = base::read_json_file_strict(data_root() / br::OBSERVATION_MANIFEST);
    manifest["rows"][1]["copy_sha256"] = std::string(64, '0');
    fixtures::write_text(root.path() / br::OBSERVATION_MANIFEST, manifest.dump());
    const json answer = br::read_bag_obstruction(ring_frame(1920, 1080, {0.7}), json::array({text_row("퀘스트", 1700, 300)}), true, 70, root.path());
    EXPECT_EQ(answer["bag_blocked"], nullptr);
    EXPECT_EQ(answer["missing"], json::array({"bag_glyph_source_hash_changed"}));
}

// ---- the reader ----

json bag_policy(const std::string& name = "사과", std::int64_t keep = 10) {
    return {{"policy_id", "p1"}, {"name", name}, {"category", "Ingredient"}, {"keep", keep}, {"source", "explicit_user_policy"}};
}

json game_window(int width, int height) {
    return {{"hwnd", 0x100},
            {"pid", 4242},
            {"process_started_at", "2026-12-17T09:00:00+00:00"},
            {"exe_path", "C:\\Games\\MabinogiMobile.exe"},
            {"observed_at", CAPTURED},
            {"access_blocker", nullptr},
            {"client_rect", {0, 0, width, height}},
            {"identity", {{"hwnd", 0x100}, {"pid", 4242}}}};
}

// The frame, the snapshot with the HUD context of the same capture, and the
// reader over the annotated OCR through the engine's reader.
struct BagReadKit {
    paths::RootSourceScope root{[] { return fs::path(TORVEK_BIN_DIR); }};
    fixtures::FrameBuilder frame{1920, 1080, {60, 96, 140}};
    std::shared_ptr<fixtures::AnnotatedOcrEngine> engine = std::make_shared<fixtures::AnnotatedOcrEngine>();
    std::shared_ptr<OfflineOCR> ocr = std::make_shared<OfflineOCR>(engine);
    json pending;
    json policy = bag_policy();

    void field(double red_share = 0.7) {
        const json geometry = prepare_hud_geometry(TORVEK_BIN_DIR, 1920, 1080, 70);
        fixtures::field_hud(frame, geometry, geometry["canvas_scale"].get<double>());
        fixtures::bag_capacity_hud(frame, {red_share});
        frame.text("퀘스트", {1700, 300}, 26, {255, 255, 255});
    }

    json frame_record() const {
        return {{"captured_at", CAPTURED},
                {"window_signature", base::dump_canonical(game_window(1920, 1080)["identity"], {.compact = false, .ensure_ascii = true})},
                {"character_id", "c1"},
                {"session_id", "s1"},
                {"frame_id", "f2"}};
    }

    json snapshot() const {
        json context = CurrentContextReader(TORVEK_BIN_DIR)(frame.image(), game_window(1920, 1080));
        context["frame_observed_at"] = CAPTURED;
        return {{"observed_at", "2026-12-17T10:00:10Z"}, {"character_id", "c1"}, {"session_id", "s1"}, {"current_context", context}};
    }

    br::BagReaderParts parts() {
        engine->show(frame);
        br::BagReaderParts p;
        p.policy = policy;
        p.ocr = [o = ocr](const cv::Mat& image) { return o->read(image); };
        p.receipt_reader = [this] { return pending_from_json(pending); };
        p.continuity_reader = [] { return true; };
        p.input_interval_reader = [] { return 0.5; };
        p.resources = fixtures::shipped_resources();
        p.data_root = data_root();
        return p;
    }

    json read() {
        br::BagRecoveryProvider provider(parts());
        return provider(game_window(1920, 1080), json::object(), frame.image(), frame_record(), snapshot());
    }
};

TEST(BagObservation, AFieldFrameGivesTheCanvasAndTheRingsAnswerAndThePlannerStartsFromIt) {
    BagReadKit kit;
    kit.field();
    const json read = kit.read();
    ASSERT_EQ(read["ok"], true) << read.dump();
    EXPECT_EQ(read["planner_ready"], true);
    EXPECT_EQ(read["live_verified"], false);
    const json& record = read["snapshot"];
    EXPECT_EQ(record["stage"], "field");
    EXPECT_EQ(record["bag_blocked"], true);
    EXPECT_EQ(record["owned_bag"], false);
    EXPECT_EQ(record["policy"], kit.policy);
    EXPECT_EQ(record["frame_id"], "f2");
    EXPECT_EQ(record["layout"]["pc_percent"], 70);
    EXPECT_EQ(record["layout"]["viewport"], json({{"width", 1920}, {"height", 1080}}));
    EXPECT_EQ(record["obstruction_evidence"]["source"], "current_source_bag_glyph_and_ring");
    EXPECT_EQ(record["input_interval_seconds"], 0.5);

    // The planner's search tape from this very record.
    json snapshot = kit.snapshot();
    snapshot.update({{"bag_recovery", record},
                     {"inventory",
                      {{"source", "get_items"},
                       {"observed_at", CAPTURED},
                       {"character_id", "c1"},
                       {"session_id", "s1"},
                       {"complete", true},
                       {"items", {{{"name", "사과"}, {"category", "Ingredient"}, {"quantity", 40}, {"locked_quantity", 0}, {"scope", "bag"}}}}}},
                     {"goal_reservations", json::array()},
                     {"goal_reservation_gaps", json::array()},
                     {"objective_evidence", json::array()},
                     {"material_protections", json::array()}});
    const json plan = br::plan_bag_recovery(snapshot, nullptr, fixtures::shipped_resources());
    ASSERT_EQ(plan["status"], "action") << plan["reason"];
    EXPECT_EQ(plan["next_receipt"]["quantity"], 30);
    EXPECT_EQ(plan["proposal"]["actions"][0]["role"], "bag.open");
}

// The bag window over the field: its heading in the header band and, for an
// owned search, a result cell labelled with the material.
struct BagWindowKit : BagReadKit {
    json rows = br::bag_scene_rows(fixtures::shipped_resources(), receipt_layout(), "bag.cleanup");

    static json receipt_layout() { return bag_kit::bag_canvas(); }

    void heading(int count = 1) {
        const json& header = rows["bag.header"]["rect"];
        for (int i = 0; i < count; ++i) {
            frame.text("가방", {static_cast<int>(header[0].get<double>()) + 40 + i * 300, static_cast<int>(header[1].get<double>()) + 4}, 22, {240, 240, 240});
        }
    }

    void cell_label(int index, const std::string& text) {
        const json& roi = rows["bag.result.cell." + std::to_string(index)]["metadata"]["label_roi"];
        frame.text(text, {static_cast<int>(roi[0].get<double>() * 1920) + 2, static_cast<int>(roi[1].get<double>() * 1080) + 1}, 12, {250, 250, 250});
    }

    void owned_search() {
        json receipt = {{"phase", "search"},
                        {"owner", {{"character_id", "c1"}, {"session_id", "s1"}}},
                        {"window_signature", frame_record()["window_signature"]},
                        {"policy_key", br::policy_key(br::normalize_policy(bag_policy()))},
                        {"layout", receipt_layout()}};
        pending = {{"status", "sent_unconfirmed"}, {"planner_receipt", receipt}};
    }
};

TEST(BagObservation, AnOwnedSearchReadsItsResultCellsOnTheReceiptsCanvas) {
    BagWindowKit kit;
    kit.heading();
    kit.cell_label(0, "사과");
    kit.owned_search();
    const json read = kit.read();
    ASSERT_EQ(read["ok"], true) << read.dump();
    const json& record = read["snapshot"];
    EXPECT_EQ(record["stage"], "search_results") << read["missing"];
    EXPECT_EQ(record["owned_bag"], true);
    EXPECT_EQ(record["search_name"], "사과");
    EXPECT_EQ(record["category"], "Ingredient");
    EXPECT_EQ(record["layout"], BagWindowKit::receipt_layout());
    // Boxes are frame fractions.
    for (const json& row : record["search_results"]) {
        for (const json& v : row["box"]) EXPECT_LE(v.get<double>(), 1.0);
    }
}

TEST(BagObservation, TheBagStageNeedsOneHeadingAndAnOwnedSearchTheUsersUnchangedPolicy) {
    {
        BagWindowKit kit;
        kit.heading(2);
        kit.owned_search();
        const json read = kit.read();
        EXPECT_EQ(read["snapshot"]["stage"], "unknown");
        EXPECT_NE(std::find(read["missing"].begin(), read["missing"].end(), "unique_bag_header"), read["missing"].end());
    }
    {
        BagWindowKit kit;
        kit.heading();
        kit.owned_search();
        kit.policy = bag_policy("사과", 5);
        const json read = kit.read();
        EXPECT_EQ(read["ok"], false);
        EXPECT_EQ(read["reason"], "current_bag_observation_unavailable");
        EXPECT_EQ(read["missing"].back(), "owned_search_policy_changed");
    }
    {
        // Not this run's input (a lease interrupted): the window is seen, not owned.
        BagWindowKit kit;
        kit.heading();
        kit.owned_search();
        br::BagReaderParts parts = kit.parts();
        parts.continuity_reader = [] { return false; };
        const json read = br::BagRecoveryProvider(std::move(parts))(game_window(1920, 1080), json::object(), kit.frame.image(), kit.frame_record(),
                                                                    kit.snapshot());
        EXPECT_EQ(read["snapshot"]["stage"], "unknown");
        EXPECT_NE(std::find(read["missing"].begin(), read["missing"].end(), "current_canvas_or_uninterrupted_owned_canvas"), read["missing"].end());
    }
}

TEST(BagObservation, BrokenFrameBindingOrOwnerFailsTheRead) {
    BagReadKit kit;
    kit.field();
    const struct {
        const char* name;
        std::function<void(json& window, json& frame, json& snapshot)> change;
        const char* reason;  // the reader's error or the provider's reason
    } cases[] = {
        {"no capture time", [](json&, json& f, json&) { f.erase("captured_at"); }, "supplied_current_bag_frame_required"},
        {"no session", [](json&, json&, json& s) { s.erase("session_id"); }, "current_bag_owner_required"},
        {"another character's frame", [](json&, json& f, json&) { f["character_id"] = "c2"; }, "bag_frame_owner_mismatch"},
        {"another window size", [](json& w, json&, json&) { w["client_rect"] = {0, 0, 1280, 720}; }, "bag_frame_window_size_mismatch"},
        {"another window", [](json& w, json&, json&) { w["identity"]["hwnd"] = 0x200; }, "bag_frame_window_identity_mismatch"},
    };
    for (const auto& c : cases) {
        json window = game_window(1920, 1080), frame = kit.frame_record(), snapshot = kit.snapshot();
        c.change(window, frame, snapshot);
        const json read = br::BagRecoveryProvider(kit.parts())(window, json::object(), kit.frame.image(), frame, snapshot);
        EXPECT_EQ(read["ok"], false) << c.name;
        EXPECT_EQ(read["reason"], "current_bag_observation_unavailable") << c.name;
        EXPECT_EQ(read["missing"].back(), c.reason) << c.name;
    }
    // A reader whose record names another frame.
    const br::BagRecoveryProvider provider(kit.parts(), [](const json&, const json&, const cv::Mat&, const json&, const json&) {
        return ProviderAnswer::from_json(
            {{"ok", true},
             {"snapshot",
              {{"source", "s"}, {"observed_at", CAPTURED}, {"character_id", "c1"}, {"session_id", "s1"}, {"frame_id", "f1"}, {"certainty", "confirmed"}, {"stage", "field"}}}});
    });
    const json read = provider(game_window(1920, 1080), json::object(), kit.frame.image(), kit.frame_record(), kit.snapshot());
    EXPECT_EQ(read["reason"], "current_bag_frame_binding_missing");
}

TEST(BagObservation, OcrRowsOutsideTheFrameAreDropped) {
    BagReadKit kit;
    br::BagReaderParts parts = kit.parts();
    // The warning that would block the bag, once inside and once reaching past the right edge.
    for (const auto& [right, blocked] : {std::pair{1000.0, json(true)}, std::pair{1921.0, json(nullptr)}}) {
        parts.ocr = [right = right](const cv::Mat&) {
            return std::vector<OcrTextRow>{{"가방이 가득 찼습니다", 0.95, {800, 200, right, 230}}};
        };
        const json read = br::BagRecoveryProvider(parts)(game_window(1920, 1080), json::object(), kit.frame.image(), kit.frame_record(), kit.snapshot());
        EXPECT_EQ(read["snapshot"]["bag_blocked"], blocked) << right;
        EXPECT_EQ(read["ok"], true);
    }
}

}  // namespace
}  // namespace torvek2
