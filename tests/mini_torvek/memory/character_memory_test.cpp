// The controlled character: id encodings, the chain of current objects with
// its hot-patch guard, the identity checks and the two-pass read.
#include <gtest/gtest.h>

#include "fixtures/error_text.hpp"
#include "fixtures/fixture_game.hpp"
#include "memory_kit.hpp"
#include "mini_torvek/memory/character_context.hpp"
#include "mini_torvek/memory/character_ids.hpp"
#include "mini_torvek/memory/character_memory.hpp"

namespace mini_torvek {
namespace {

using fixtures::error_text;
using nlohmann::json;
using testing::MemoryKit;

TEST(CharacterIdsTest, ConversionsAcceptCanonicalIdsAndRefuseTheRest) {
    struct Case {
        json value;
        std::string_view result;  // the decimal text, or the refusal
    };
    const std::vector<Case> decimal = {
        {true, MSG_CHARACTER_ID_FORMAT},          {0, MSG_CHARACTER_ID_FORMAT},
        {"0123", MSG_CHARACTER_ID_FORMAT},        {"-5", MSG_CHARACTER_ID_FORMAT},
        {-5, MSG_CHARACTER_ID_FORMAT},            {"18446744073709551616", MSG_CHARACTER_ID_FORMAT},
        {1.5, MSG_CHARACTER_ID_FORMAT},           {json::array(), MSG_CHARACTER_ID_FORMAT},
        {18446744073709551615ull, "18446744073709551615"}, {"18446744073709551615", "18446744073709551615"},
        {1, "1"},                                 {"42", "42"},
    };
    for (const auto& c : decimal) {
        std::string got;
        const std::string error = error_text<MemoryValueError>([&] { got = decimal_id(c.value); });
        EXPECT_EQ(error == fixtures::NOTHING_THROWN ? got : error, c.result) << c.value.dump();
    }
    const std::vector<Case> wire = {
        {"0100000000000000", "1"},
        {"ffffffffffffffff", "18446744073709551615"},
        {"0100000000000000", "1"},
        {"01000000000000AA", MSG_WIRE_ID_FORMAT},
        {"010000000000000", MSG_WIRE_ID_FORMAT},
        {1, MSG_WIRE_ID_FORMAT},
        {"0000000000000000", MSG_CHARACTER_ID_FORMAT},
    };
    for (const auto& c : wire) {
        std::string got;
        const std::string error = error_text<MemoryValueError>([&] { got = wire_to_decimal(c.value); });
        EXPECT_EQ(error == fixtures::NOTHING_THROWN ? got : error, c.result) << c.value.dump();
    }
    EXPECT_EQ(decimal_to_wire(1), "0100000000000000");
    EXPECT_EQ(decimal_to_wire("1"), "0100000000000000");
    EXPECT_EQ(decimal_to_wire("1234567890123"), "cb04fb711f010000");
    const json record = {{"character_id", "42"}, {"character_id_encoding", "uint64_decimal"}, {"name", "a"}};
    EXPECT_EQ(quest_identity(record), record);
    EXPECT_EQ(quest_identity(json::array()), std::nullopt);
    EXPECT_EQ(quest_identity({{"character_id", "2a00000000000000"}, {"character_id_encoding", "little_endian_hex"}}),
              (json{{"character_id", "42"}, {"character_id_encoding", "uint64_decimal"}}));
}

struct CharacterKit : MemoryKit {
    fixtures::CharacterScene scene;
    explicit CharacterKit(const fixtures::CharacterDesc& desc = {}) {
        scene = fixtures::build_character_scene(b, client, desc);
        write_layout(CHARACTER_LAYOUT_FILE, scene.plan);
    }
    json read(const std::optional<json>& expected = std::nullopt) {
        return CharacterMemoryReader(sources()).read(image.pid, expected ? &*expected : nullptr);
    }
};

TEST(CharacterContextTest, TheChainIsFollowedAndThePatchGuardDecides) {
    CharacterKit k;
    auto r = k.reader(ReaderVariant::Extended);
    const CharacterContext ctx = active_context(*r, k.b.base(), k.scene.plan);
    EXPECT_EQ(ctx.identity_pointer, k.scene.identity);
    EXPECT_EQ(ctx.chain[0], k.scene.statics);
    EXPECT_EQ(ctx.chain[3], k.scene.entity);
    // Slot 6 is listed but beyond the wrapper array's length: unpatched.
    // A non-zero listed slot below the length refuses.
    k.image.write_u64(k.scene.wrappers + 32 + 8 * 2, 0xABC);  // slot 2 is not listed
    EXPECT_NO_THROW(active_context(*r, k.b.base(), k.scene.plan));
    k.image.write_u64(k.scene.wrappers + 32 + 8 * 1, 0xABC);
    EXPECT_EQ(error_text<MemoryValueError>([&] { active_context(*r, k.b.base(), k.scene.plan); }),
              "현재 캐릭터 getter가 변경되어 내부 읽기를 확정할 수 없습니다.");
    json wrong = k.scene.plan;
    wrong["context"]["patch_guard"]["wrapper_slot_rva"] = fixtures::slots::SYSTEM;
    EXPECT_EQ(error_text<MemoryValueError>([&] { active_context(*r, k.b.base(), wrong); }),
              "현재 캐릭터 getter의 패치 상태를 확인하지 못했습니다.");
}

TEST(CharacterContextTest, ClassesFieldsAndObjectsAreChecked) {
    struct Case {
        std::string what;
        std::function<void(CharacterKit&, json&)> change;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"no slot holds the class", [](CharacterKit& k, json&) { k.b.slot(fixtures::slots::ENTITY, 0); },
         "현재 캐릭터 문맥의 클래스가 준비되지 않았습니다: SingularEntity"},
        {"field count", [](CharacterKit&, json& p) { p["context"]["classes"][1]["field_count"] = 3; },
         "현재 캐릭터 문맥의 필드 구성이 변경되었습니다."},
        {"field moved", [](CharacterKit&, json& p) { p["context"]["classes"][1]["fields"][0]["offset"] = 25; },
         "현재 캐릭터 문맥의 필드를 확인하지 못했습니다: SingularEntity"},
        // A declaration that is not whole is refused as a changed one.
        {"field count as a text", [](CharacterKit&, json& p) { p["context"]["classes"][1]["field_count"] = "4"; },
         "현재 캐릭터 문맥의 필드 구성이 변경되었습니다."},
        {"field without its index", [](CharacterKit&, json& p) { p["context"]["classes"][1]["fields"][0].erase("index"); },
         "현재 캐릭터 문맥의 필드를 확인하지 못했습니다: SingularEntity"},
        {"class slot as a text", [](CharacterKit&, json& p) { p["context"]["classes"][2]["class_slot_rvas"] = {"0x10"}; },
         "현재 캐릭터 문맥의 클래스가 준비되지 않았습니다: SingularEntity"},
        {"patch guard slot as a text", [](CharacterKit&, json& p) { p["context"]["patch_guard"]["wrapper_slot_rva"] = "0x10"; },
         "현재 캐릭터 getter의 패치 상태를 확인하지 못했습니다."},
        {"not a reference", [](CharacterKit&, json& p) {
             p["context"]["classes"][0]["fields"][1] = {{"index", 2}, {"name", "<FrameCount>k__BackingField"}, {"offset", 24}};
         },
         "현재 캐릭터 문맥의 참조 타입이 변경되었습니다."},
        {"singleton of another class", [](CharacterKit& k, json&) { k.image.write_u64(k.scene.singleton, k.scene.system_class); },
         "현재 게임의 조작 문맥이 준비되지 않았습니다."},
        {"system of another class", [](CharacterKit& k, json&) { k.image.write_u64(k.scene.system, k.scene.entity_class); },
         "현재 게임 시스템 문맥을 확인하지 못했습니다."},
        {"no entity", [](CharacterKit& k, json&) { k.image.write_u64(k.scene.entity, k.scene.system_class); },
         "현재 캐릭터로 접속한 뒤 확인해 주세요."},
        {"null singleton", [](CharacterKit& k, json&) { k.image.write_u64(k.scene.statics, 0); }, "Invalid bounded quest memory range."},
    };
    for (const auto& c : cases) {
        CharacterKit k;
        json plan = k.scene.plan;
        c.change(k, plan);
        auto r = k.reader(ReaderVariant::Extended);
        EXPECT_EQ(error_text([&] { active_context(*r, k.b.base(), plan); }), c.error) << c.what;
    }
}

TEST(CharacterMemoryTest, ReadsTheIdentityTwiceWithItsRecord) {
    CharacterKit k;
    const json result = k.read();
    EXPECT_EQ(result["identity"],
              (json{{"character_id", "1234567890123"}, {"name", "모험가"}, {"realm_id", 3}, {"source", "client_memory"},
                    {"character_id_encoding", "uint64_decimal"}}));
    EXPECT_EQ(result["pid"], k.image.pid);
    EXPECT_EQ(result["process_started_at"], "2026-01-02T03:04:05.678901+00:00");
    EXPECT_TRUE(result["expected_identity_matched"].is_null());
    EXPECT_EQ(result["authority"], "current_client_context");
    EXPECT_EQ(result["current_context_verified"], true);
    EXPECT_EQ(result["cached_instance"], false);
    EXPECT_EQ(result["client_sha256"], fixtures::synthetic_game_assembly_sha256());
    for (const char* zero : {"memory_writes", "game_inputs", "client_functions_called"}) EXPECT_EQ(result[zero], 0);
    EXPECT_EQ(k.read(json("1234567890123"))["expected_identity_matched"], true);
    EXPECT_EQ(k.read(json(77))["expected_identity_matched"], false);
    // A malformed expected id is refused before the process is opened.
    const auto opens = k.fake.opens();
    EXPECT_EQ(error_text<MemoryValueError>([&] { k.read(json("0x12")); }), MSG_CHARACTER_ID_FORMAT);
    EXPECT_EQ(k.fake.opens(), opens);
    EXPECT_EQ(k.fake.open_handles(), 0u);
}

TEST(CharacterMemoryTest, NamesAndIdsMustBeReady) {
    struct Case {
        std::string name;
        std::uint64_t id;
        bool ok;
    };
    for (const Case& c : {Case{std::string(48, 'n'), 5, true}, Case{std::string(49, 'n'), 5, false}, Case{"이름\t", 5, false},
                          Case{"", 5, false}, Case{"ok", 0, false}, Case{std::string(48 * 3 / 3, 'a'), 9, true}}) {
        fixtures::CharacterDesc desc;
        desc.name = c.name;
        desc.character_id = c.id;
        CharacterKit k(desc);
        EXPECT_EQ(error_text<MemoryValueError>([&] { k.read(); }),
                  c.ok ? fixtures::NOTHING_THROWN : "현재 조작 캐릭터의 ID/이름이 아직 준비되지 않았습니다.")
            << c.name;
    }
    // Korean text counts characters, not bytes.
    fixtures::CharacterDesc korean;
    std::string name;
    for (int i = 0; i < 48; ++i) name += "가";
    korean.name = name;
    CharacterKit k(korean);
    EXPECT_EQ(k.read()["identity"]["name"], name);
}

TEST(CharacterMemoryTest, AnIdentityChangingBetweenThePassesFailsTheRead) {
    CharacterKit k;
    const std::uint64_t id_at = k.scene.identity + 16;
    int seen = 0;
    // The first pass reads the id twice; change it before the second pass.
    k.fake.on_read([&](std::size_t) {
        if (k.fake.read_log().back().address == id_at && ++seen == 2) k.image.write_u64(id_at, 999);
    });
    EXPECT_EQ(error_text<MemoryRuntimeError>([&] { k.read(); }), "확인 중 조작 캐릭터가 변경되었습니다. 다시 확인해 주세요.");
    EXPECT_EQ(k.fake.open_handles(), 0u);
    // Within one pass: the id read back differs.
    CharacterKit within;
    int reads = 0;
    within.fake.on_read([&](std::size_t) {
        if (within.fake.read_log().back().address == within.scene.identity + 32 && ++reads == 1) {
            within.image.write_u64(within.scene.identity + 16, 5);
        }
    });
    EXPECT_EQ(error_text<MemoryValueError>([&] { within.read(); }), "확인 중 캐릭터 정보가 변경되었습니다.");
}

TEST(CharacterMemoryTest, PinsAndTheIdentityClassMustMatch) {
    {
        CharacterKit k;
        json plan = k.scene.plan;
        plan.update(fixtures::Il2cppBuilder::pins(2));
        k.write_layout(CHARACTER_LAYOUT_FILE, plan);
        EXPECT_EQ(error_text<MemoryRuntimeError>([&] { k.read(); }), "현재 클라이언트 버전의 캐릭터 읽기 규칙이 없습니다.");
    }
    {
        // The client's files of another revision.
        CharacterKit k;
        fixtures::write_client_folder(k.client.root, 2);
        EXPECT_EQ(error_text<MemoryRuntimeError>([&] { k.read(); }), "현재 클라이언트 버전의 캐릭터 읽기 규칙이 없습니다.");
    }
    {
        CharacterKit k;
        json plan = k.scene.plan;
        plan["classes"][0]["class_slot_rvas"] = {fixtures::slots::DECOY};
        k.write_layout(CHARACTER_LAYOUT_FILE, plan);
        EXPECT_EQ(error_text<MemoryRuntimeError>([&] { k.read(); }), "현재 조작 캐릭터 클래스가 준비되지 않았습니다.");
    }
}

TEST(CharacterMemoryTest, TheWholeReadRunsAgainstTheFixtureProcess) {
    CharacterKit k;
    fixtures::FixtureGame game(k.image, k.client.root);
    ReadSources sources;
    sources.resources = k.dir / "resources";
    const json expected = "1234567890123";
    const json result = CharacterMemoryReader(sources).read(game.pid(), &expected);
    EXPECT_EQ(result["identity"]["character_id"], "1234567890123");
    EXPECT_EQ(result["identity"]["name"], "모험가");
    EXPECT_EQ(result["expected_identity_matched"], true);
    EXPECT_EQ(result["pid"], game.pid());
}

}  // namespace
}  // namespace mini_torvek
