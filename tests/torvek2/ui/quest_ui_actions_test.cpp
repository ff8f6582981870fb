#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/digest.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/unity_ui.hpp"
#include "mini_torvek/memory/ui_kit.hpp"
#include "torvek2/ui/paths.hpp"
#include "torvek2/ui/quest_ui_actions.hpp"

namespace torvek2 {
namespace {

namespace fs = std::filesystem;
namespace qa = quest_ui_actions;
using fixtures::error_text;
using nlohmann::json;

const fs::path SHIPPED_ROOT = TORVEK_BIN_DIR;

TEST(QuestUiSourcePins, TheShippedPinsAreVerifiedBeforeUse) {
    const json& pins = qa::source_pins(SHIPPED_ROOT);
    EXPECT_EQ(pins["source_version"]["game_assembly_sha256"], fixtures::unity_native_source()["game_assembly_sha256"]);
    EXPECT_EQ(pins["native_source"]["unity_player_sha256"], fixtures::unity_native_source()["unity_player_sha256"]);
    EXPECT_EQ(pins["native_source"]["wrappers"], fixtures::unity_native_source()["wrappers"]);
    EXPECT_EQ(pins["source_shapes"][0]["name"], "Object");
}

// The pointer pins name the processor and cache fields the pointer state
// reads, where the synthetic client lays them, and method bodies that really
// lie at their offsets of the running client, beside the pinned wrappers.
TEST(QuestUiSourcePins, ThePointerPinsMatchTheRunningClient) {
    const json& pins = qa::source_pins(SHIPPED_ROOT);
    json pointer = pins["pointer_source"];
    for (const char* pin : {"game_assembly_sha256", "metadata_sha256"}) {
        EXPECT_EQ(pointer[pin], pins["source_version"][pin]) << pin;
        pointer.erase(pin);
    }
    EXPECT_EQ(pointer, fixtures::unity_pointer_source());

    mini_torvek::testing::CanvasKit k;
    for (const json& method : pins["pointer_source"]["methods"]) {
        SCOPED_TRACE(method["name"].get<std::string>());
        const std::string body = base::from_hex(method["raw_hex"].get<std::string>());
        EXPECT_EQ(method["sha256"], base::sha256_hex(body));
        EXPECT_EQ(k.image.read(k.b.base() + method["rva"].get<std::uint64_t>(), body.size()), body);
    }
    for (const json& wrapper : pins["native_source"]["wrappers"]) {
        const std::string name = wrapper["icall_name"];
        EXPECT_EQ(k.image.read(k.b.base() + wrapper["name_rva"].get<std::uint64_t>(), name.size()), name);
        const std::string code = base::from_hex(wrapper["raw_hex"].get<std::string>());
        EXPECT_EQ(k.image.read(k.b.base() + wrapper["wrapper_rva"].get<std::uint64_t>(), code.size()), code);
    }
}

TEST(QuestUiSourcePins, OneChangedByteAnywhereRefusesEveryUse) {
    const std::string shipped = base::read_file(SHIPPED_ROOT / qa::SOURCE_REF);
    // A byte of the provenance, which no reader uses, and one of a wrapper.
    for (const std::size_t at : {shipped.find("synthetic") + 1, shipped.find("raw_hex") + 12}) {
        fixtures::TempDir dir;
        std::string edited = shipped;
        edited[at] = static_cast<char>(edited[at] ^ 0x01);
        fs::create_directories((dir / std::string(qa::SOURCE_REF)).parent_path());
        base::write_file_atomic(dir / std::string(qa::SOURCE_REF), edited);
        for (int i = 0; i < 2; ++i) {  // and it stays refused
            EXPECT_EQ(error_text([&] { qa::source_pins(dir.path()); }), "Bundled quest UI source pins changed");
        }
        // The shipped root beside it is still sound.
        EXPECT_EQ(qa::source_pins(SHIPPED_ROOT)["source_version"], json::parse(shipped)["source_version"]);
        // The same bytes are accepted by a check that expects them.
        EXPECT_EQ(qa::verified_pins(dir / std::string(qa::SOURCE_REF), base::sha256_hex(edited))["source_version"],
                  json::parse(shipped)["source_version"]);
    }
}

TEST(QuestUiTimeRules, FreshnessAndNearCaptureWindows) {
    const json frame = {{"captured_at", "2026-12-16T10:00:05Z"}};
    const struct {
        json observed_at;
        bool fresh;
    } freshness[] = {
        {"2026-12-16T10:00:05.5Z", true},          // 0.5 s after the capture
        {"2026-12-16T10:00:05.6Z", false},         // 0.6 s after
        {"2026-12-16T10:00:00Z", true},            // 5 s before
        {"2026-12-16T09:59:59.9Z", false},         // 5.1 s before
        {"2026-12-16T19:00:03+09:00", true},       // another zone, same instant rules
        {"2026-12-16T10:00:03", false},            // no zone
        {"not a time", false},
        {17, false},
        {nullptr, false},
    };
    for (const auto& c : freshness) {
        SCOPED_TRACE(c.observed_at.dump());
        EXPECT_EQ(qa::fresh({{"observed_at", c.observed_at}}, frame), c.fresh);
    }
    EXPECT_FALSE(qa::fresh(json::object(), frame));
    EXPECT_FALSE(qa::fresh({{"observed_at", "2026-12-16T10:00:05Z"}}, {{"captured_at", "2026-12-16T10:00:05"}}));

    const struct {
        const char* read;
        bool near;
    } near[] = {
        {"2026-12-16T10:00:10Z", true},  {"2026-12-16T10:00:00Z", true},   {"2026-12-16T10:00:10.01Z", false},
        {"2026-12-16T09:59:59.99Z", false}, {"2026-12-16T10:00:10", false},
    };
    for (const auto& c : near) EXPECT_EQ(qa::read_near_capture({{"captured_at", c.read}}, frame), c.near) << c.read;

    EXPECT_EQ(qa::stamp("2026-12-16T10:00:05Z"), qa::stamp("2026-12-16T10:00:05+00:00"));
    EXPECT_EQ(error_text([] { qa::stamp("2026-12-16T10:00:05"); }), "timezone required");
    EXPECT_NE(error_text([] { qa::stamp("yesterday"); }), fixtures::NOTHING_THROWN);
}

TEST(QuestUiTimeRules, NormalNamesIgnoreWhiteSpace) {
    const std::string plain = qa::normal("케이틴의달걀");
    for (const char* spaced : {"케이틴의 달걀", "케이틴의\t달걀", " 케이틴의\r\n달걀 ", "케이틴의\u3000달걀", "케이틴의\u00a0달걀"}) {
        EXPECT_EQ(qa::normal(spaced), plain) << spaced;
    }
    EXPECT_NE(qa::normal("케이틴의 달갈"), plain);
    EXPECT_EQ(qa::normal(12), "12");
}

// The native reader bound to the pins: the pinned DLL, the pins' hashes in
// every world rectangle, and the overlay contract (axis-aligned, inside the
// viewport unless clipping is allowed).
TEST(QuestUiNativeReader, BoundToThePinsWithTheOverlayContract) {
    json pins = {{"native_source", fixtures::unity_native_source()},
                 {"source_version", {{"game_assembly_sha256", std::string(64, 'a')}, {"metadata_sha256", std::string(64, 'b')}}}};
    const float half = std::sqrt(0.5f);
    const float eighth = static_cast<float>(std::sin(std::numbers::pi / 8));
    const float eighth_w = static_cast<float>(std::cos(std::numbers::pi / 8));
    const struct {
        const char* name;
        std::array<float, 4> rect;
        fixtures::Trs trs;
        bool allow_clipped;
        std::string error;
    } cases[] = {
        {"a parent chain turning it 90 degrees", {0, 0, 100, 50}, {{500, 500, 0}, {0, 0, half, half}}, false, ""},
        {"a parent chain turning it 45 degrees", {0, 0, 100, 50}, {{500, 500, 0}, {0, 0, eighth, eighth_w}}, false,
         "Current rotated native target needs polygon hit testing"},
        {"clipped by the viewport", {1821, 20, 100, 50}, {}, false, "Current native overlay target is clipped by client viewport"},
        {"clipped, clipping allowed", {1821, 20, 100, 50}, {}, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mini_torvek::testing::CanvasKit k;
        k.scene.transform(k.h, 0, -1);
        k.scene.transform(k.h, 1, 0, c.trs);
        const std::uint64_t canvas = k.managed_canvas(k.canvas_at(0));
        const std::uint64_t rect = k.scene.managed("RectTransform", k.scene.native_rect_transform(k.h, 1, c.rect));
        const auto reader = qa::native_reader(k.open(), pins);
        EXPECT_EQ(reader->rect_world(rect)["source_hashes"],
                  json({{"unity_player_sha256", pins["native_source"]["unity_player_sha256"]},
                        {"game_assembly_sha256", std::string(64, 'a')}}));
        const std::string error = error_text<mini_torvek::MemoryValueError>(
            [&] { reader->overlay_rect(rect, canvas, {1920, 1080}, c.allow_clipped); }, "");
        EXPECT_EQ(error, c.error);
    }
    // Pins of another UnityPlayer.dll refuse the module.
    pins["native_source"]["unity_player_sha256"] = std::string(64, 'c');
    mini_torvek::testing::CanvasKit k;
    EXPECT_EQ(error_text<mini_torvek::MemoryValueError>([&] { qa::native_reader(k.open(), pins); }),
              "Current Unity UI module source changed");
}

}  // namespace
}  // namespace torvek2
