// The static quest catalog: reserved words, ids, the exact HUD match, the
// route summary, the catalog pages with their refusals, and the shipped file.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/rules.hpp"
#include "mini_torvek/controller/quest_catalog.hpp"
#include "mini_torvek/core/errors.hpp"

namespace mini_torvek {
namespace {

using fixtures::error_text;
using nlohmann::json;

json objective(const std::string& text, const std::string& kind) { return {{"text", text}, {"kind", kind}}; }

// Two quests sharing a title and objectives, one talk-only quest whose
// steps have titles of their own, and an item quest.
json small_catalog() {
    return {{"schema", 1},
            {"current_ownership", false},
            {"display_names",
             {{"npc", {{"Nora", "노라"}, {"Blank", ""}}},
              {"map", {{"world/3", "북쪽 들판"}}},
              {"fakeitem", {{"Egg", "달걀"}}}}},
            {"quests",
             json::array({
                 {{"id", 11}, {"title", "편지"}, {"name", "A"}, {"type", "Side"}, {"description", ""},
                  {"steps", json::array({{{"id", 1}, {"title", ""}, {"objectives", json::array({objective("전달", "deliver")})}}})},
                  {"table_metadata", json::array({{{"category", "교역"}}})}},
                 {{"id", "12"}, {"title", "편지"}, {"name", "B"}, {"type", "Side"}, {"description", ""},
                  {"steps", json::array({{{"id", 1}, {"title", ""}, {"objectives", json::array({objective("전달", "deliver")})}}})}},
                 {{"id", 20}, {"title", "마을 안내"}, {"name", "Tour"}, {"type", "Main"}, {"description", "둘러보기"},
                  {"steps", json::array({{{"id", 1}, {"title", "입구"}, {"objectives", json::array({objective("%npc,Nora%와 대화", "talk")})}},
                                         {{"id", 2}, {"title", "광장"}, {"objectives", json::array({objective("광장 둘러보기", "move"), objective("선물 받기", "hold")})}}})},
                  {"table_metadata", json::array({{{"category", "이야기"}}, {{"category", ""}}})}},
                 {{"id", 30}, {"title", "달걀"}, {"name", "Eggs"}, {"type", "Arbeit"}, {"description", ""},
                  {"steps", json::array({{{"id", 1}, {"title", ""}, {"objectives", json::array()}}})}},
             })}};
}

TEST(QuestCatalog, ReservedWordsResolveToTheirDisplayNames) {
    const QuestCatalog catalog(small_catalog());
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"%npc,Nora%와 대화", "노라와 대화"},
        {"$ NPC , Nora $!", "노라!"},
        {"%map,world,3,의 끝%", "북쪽 들판의 끝"},
        {"%fakeitem,x,Egg,3,개%", "달걀3개"},
        {"%npc,Nobody%와 %npc,Blank%", "%npc,Nobody%와 %npc,Blank%"},
        {"100% 확률 $5", "100% 확률 $5"},
        {"%%npc,Nora%", "%노라"},
        {"%npc,Nora$ 섞임", "%npc,Nora$ 섞임"},
    };
    for (const auto& [text, resolved] : cases) EXPECT_EQ(catalog.resolve_text(text), resolved) << text;
    EXPECT_EQ(normalized(json("<b>Hello</b>  World\u3000!")), "helloworld!");
}

TEST(QuestCatalog, IntegerAndTextIdsAreOneAndUnknownIdsAreNoFailure) {
    const QuestCatalog catalog(small_catalog());
    ASSERT_TRUE(catalog.detail(20));
    EXPECT_EQ(*catalog.detail("20"), *catalog.detail(20));
    EXPECT_EQ((*catalog.detail("20"))["type_label"], "메인");
    EXPECT_EQ((*catalog.detail(12))["name"], "B");
    EXPECT_FALSE(catalog.detail(99));
    EXPECT_EQ(catalog.by_id().size(), 4u);
}

TEST(QuestCatalog, AHudRowMatchesExactlyOneStepOrNothing) {
    const QuestCatalog catalog(small_catalog());
    const auto hud = [](std::initializer_list<const char*> texts) {
        json out = json::array();
        for (const char* text : texts) out.push_back({{"Description", text}});
        return out;
    };
    struct Case {
        const char* name;
        json title;
        json objectives;
        const char* id;  // null: no match
        std::size_t step;
    };
    const std::vector<Case> cases = {
        {"the quest's title", "마을 안내", hud({"노라와 대화"}), "20", 0},
        {"a step's title, spacing and markup aside", "<b>광 장</b>", hud({"광장둘러보기", "선물 받기"}), "20", 1},
        {"the raw reserved word", "입구", hud({"%npc,Nora%와 대화"}), "20", 0},
        {"objectives in another order", "광장", hud({"선물 받기", "광장 둘러보기"}), nullptr, 0},
        {"an unknown title", "없는 퀘스트", hud({"노라와 대화"}), nullptr, 0},
        {"two identical quests", "편지", hud({"전달"}), nullptr, 0},
    };
    for (const Case& c : cases) {
        const auto [quest, step] = catalog.match(c.title, c.objectives);
        if (c.id == nullptr) {
            EXPECT_EQ(quest, nullptr) << c.name;
            EXPECT_FALSE(step) << c.name;
            continue;
        }
        ASSERT_NE(quest, nullptr) << c.name;
        EXPECT_EQ((*quest)["id"].dump(), c.id) << c.name;
        EXPECT_EQ(step, c.step) << c.name;
    }
}

TEST(QuestCatalog, TheRouteIsNativeOnlyForAnAutomaticStepFromAnOrdinarySource) {
    const QuestCatalog catalog(small_catalog());
    const json* tour = catalog.by_id().at("20");
    const json* eggs = catalog.by_id().at("30");
    struct Case {
        const char* name;
        const json* quest;
        std::size_t step;
        std::optional<std::string> source;
        const char* mode;
        std::string_view label;
    };
    const std::vector<Case> cases = {
        {"talk step, no source", tour, 0, std::nullopt, "native", ROUTE_NATIVE},
        {"talk step, main tracker", tour, 0, "main", "native", ROUTE_NATIVE},
        {"talk step, a recommendation", tour, 0, "recommended", "manual", ROUTE_SPECIAL_SOURCE},
        {"a step with an item to hold", tour, 1, "pinned_sub", "manual", ROUTE_MANUAL_STEP},
        {"a step without objectives", eggs, 0, std::nullopt, "manual", ROUTE_MANUAL_STEP},
        {"no quest", nullptr, 0, std::nullopt, "manual", ROUTE_UNMATCHED},
    };
    for (const Case& c : cases) {
        const json summary = catalog.route_summary(c.quest, c.step, c.source);
        EXPECT_EQ(summary["mode"], c.mode) << c.name;
        EXPECT_EQ(summary["label"], c.label) << c.name;
    }
    const json steps = catalog.route_summary(tour, 1)["steps"];
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0], (json{{"index", 0}, {"id", 1}, {"title", "입구"}, {"objectives", (*tour)["steps"][0]["objectives"]},
                              {"automatic", true}, {"current", false}}));
    EXPECT_EQ(steps[1]["current"], true);
    EXPECT_EQ(catalog.route_summary(eggs, 0)["steps"][0]["title"], "달걀") << "a step without a title shows the quest's";
}

TEST(QuestCatalog, PagesFilterSearchSortAndRefuseOutOfRange) {
    const QuestCatalog catalog(small_catalog());
    const std::vector<std::pair<json, std::string_view>> refusals = {
        {{{"limit", 5}}, MSG_QUEST_PAGE},
        {{{"limit", 1001}}, MSG_QUEST_PAGE},
        {{{"offset", -1}}, MSG_QUEST_PAGE},
        {{{"offset", "0"}}, MSG_QUEST_PAGE},
        {{{"kind", "Event"}}, MSG_QUEST_KIND},
        {{{"category", "전투"}}, MSG_QUEST_CATEGORY},
        {{{"search", std::string(501, 'a')}}, MSG_QUEST_SEARCH},
    };
    for (const auto& refusal : refusals) {
        const json& arguments = refusal.first;
        EXPECT_EQ(error_text<MiniError>([&] { catalog.query(arguments); }), refusal.second) << arguments;
    }
    json page = catalog.query(json::object());
    EXPECT_EQ(page["total"], 4);
    EXPECT_EQ(page["catalog_total"], 4);
    EXPECT_EQ(page["limit"], 25);
    EXPECT_EQ(page["current_ownership"], false);
    EXPECT_EQ(page["categories"], (json{"교역", "이야기"}));
    EXPECT_EQ(page["types"], (json::array({{{"key", "Arbeit"}, {"label", "아르바이트"}, {"count", 1}},
                                           {{"key", "Main"}, {"label", "메인"}, {"count", 1}},
                                           {{"key", "Side"}, {"label", "서브"}, {"count", 2}}})));
    json ids = json::array();
    for (const json& row : page["rows"]) ids.push_back(row["id"]);
    EXPECT_EQ(ids, (json{"30", "20", "11", "12"})) << "by title, then id";
    EXPECT_EQ(page["rows"][1]["step_count"], 2);
    EXPECT_EQ(page["rows"][1]["categories"], (json{"이야기"}));

    EXPECT_EQ(catalog.query({{"kind", "Side"}, {"category", "교역"}})["total"], 1);
    // Any comma-separated word, in titles, names, descriptions, ids or objective texts.
    EXPECT_EQ(catalog.query({{"search", " eggs , 둘러보기"}})["total"], 2);
    EXPECT_EQ(catalog.query({{"search", "%npc,nora%"}})["total"], 1) << "objective texts are searched as written";
    EXPECT_EQ(catalog.query({{"search", ", ,"}})["total"], 4);
    // A page past the end starts at the last page.
    page = catalog.query({{"offset", 37}, {"limit", 10}});
    EXPECT_EQ(page["offset"], 0);
    EXPECT_EQ(page["rows"].size(), 4u);
}

TEST(QuestCatalog, AMalformedDocumentIsRefused) {
    const std::vector<std::pair<const char*, std::function<void(json&)>>> cases = {
        {"schema 2", [](json& d) { d["schema"] = 2; }},
        {"ownership claimed", [](json& d) { d["current_ownership"] = true; }},
        {"ownership missing", [](json& d) { d.erase("current_ownership"); }},
        {"quests not a list", [](json& d) { d["quests"] = json::object(); }},
        {"a quest without an id", [](json& d) { d["quests"][0].erase("id"); }},
    };
    for (const auto& [name, change] : cases) {
        json document = small_catalog();
        change(document);
        EXPECT_EQ(error_text<MiniError>([&] { QuestCatalog catalog(document); }), MSG_QUEST_DATA) << name;
    }
}

// The shipped catalog loads, and the quest the quest engine's own catalog
// describes is the same quest in both files.
TEST(QuestCatalog, TheShippedCatalogAgreesWithTheQuestEnginesCatalog) {
    const fixtures::ShippedResourceScope resources;
    const QuestCatalog& catalog = QuestCatalog::shared();
    EXPECT_GE(catalog.definitions().size(), 20u);
    for (const json& quest : catalog.definitions()) {
        EXPECT_TRUE(quest["id"].is_number_integer()) << quest["id"] << ": the memory reader keys quests by integer id";
        for (const json& step : quest["steps"]) {
            for (const json& objective : step["objectives"]) {
                const std::string resolved = catalog.resolve_text(objective["text"].get<std::string>());
                EXPECT_EQ(resolved.find_first_of("%$"), std::string::npos) << objective["text"] << ": every reserved word has a name";
            }
        }
    }
    const json engine = base::read_json_file_strict(fixtures::shipped_data() / "arbeit-catalog.json");
    json owned;
    for (const json& quest : engine["quests"]) {
        if (quest["id"] == 7658096) owned = quest;
    }
    ASSERT_TRUE(owned.is_object());
    const auto ours = catalog.detail(7658096);
    ASSERT_TRUE(ours);
    EXPECT_EQ((*ours)["name"], owned["name"]);
    EXPECT_EQ((*ours)["title"], owned["title"]);
    EXPECT_EQ((*ours)["type"], "Arbeit");
    ASSERT_EQ((*ours)["steps"].size(), owned["steps"].size());
    for (std::size_t i = 0; i < owned["steps"].size(); ++i) {
        json kinds = json::array(), engine_kinds = json::array();
        for (const json& o : (*ours)["steps"][i]["objectives"]) kinds.push_back(o["kind"]);
        for (const json& o : owned["steps"][i]["objectives"]) engine_kinds.push_back(o["kind"]);
        EXPECT_EQ(kinds, engine_kinds) << "step " << i;
        EXPECT_EQ((*ours)["steps"][i]["id"], owned["steps"][i]["id"]);
    }
    // A HUD row of the shipped quest finds it.
    const json hud = json::array({{{"Description", "달걀 5개 모으기"}}, {{"Description", "케이틴에게 전달하기"}}});
    EXPECT_EQ(catalog.match("케이틴의 달걀 심부름", hud).first, catalog.by_id().at("7658096"));
}

// The page shows the shipped catalog's texts as they are: no reserved word is
// left for the reader, and a particle after a display name has the form that
// name's last syllable needs ("티르코네일로", "던바튼으로").
TEST(QuestCatalog, TheShippedTextsReadAsTheGameShowsThem) {
    const json document = base::read_json_file_strict(fixtures::shipped_resources() / QUEST_CATALOG_RESOURCE);
    std::vector<std::string> names;
    for (const auto& [kind, keyed] : document["display_names"].items()) {
        for (const auto& [key, name] : keyed.items()) names.push_back(name.get<std::string>());
    }
    ASSERT_GE(names.size(), 10u);
    // Longer forms first, so that "으로" is not read as "로" after "으".
    const std::pair<std::string_view, base::Particle> forms[] = {
        {"으로", base::Particle::toward}, {"로", base::Particle::toward},  {"을", base::Particle::object},
        {"를", base::Particle::object},   {"이", base::Particle::subject}, {"가", base::Particle::subject},
        {"은", base::Particle::topic},    {"는", base::Particle::topic},   {"과", base::Particle::with},
        {"와", base::Particle::with}};
    std::size_t particles = 0;
    const auto check = [&](const json& text, const std::string& where) {
        const std::string t = text.get<std::string>();
        EXPECT_EQ(t.find_first_of("%$"), std::string::npos) << where << ": " << t;
        for (const std::string& name : names) {
            for (std::size_t at = t.find(name); at != std::string::npos; at = t.find(name, at + 1)) {
                const std::string_view after = std::string_view(t).substr(at + name.size());
                for (const auto& [form, particle] : forms) {
                    if (!after.starts_with(form)) continue;
                    ++particles;
                    EXPECT_EQ(form, base::particle_after(name, particle)) << where << ": " << t;
                    break;
                }
            }
        }
    };
    for (const json& quest : document["quests"]) {
        const std::string id = quest["id"].dump();
        check(quest["title"], id + " title");
        check(quest["description"], id + " description");
        for (const json& step : quest["steps"]) {
            check(step["title"], id + " step title");
            for (const json& objective : step["objectives"]) check(objective["text"], id + " objective");
        }
    }
    EXPECT_GE(particles, 10u) << "the catalog's texts put particles after its names";
}

}  // namespace
}  // namespace mini_torvek
