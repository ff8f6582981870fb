#include "mini_torvek/store/catalog.hpp"

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/text/unicode_text.hpp"
#include "mini_torvek/core/paths.hpp"
#include "mini_torvek/store/gather_node.hpp"

namespace mini_torvek {
namespace fs = std::filesystem;

namespace {

const OrderedJson EMPTY_OBJECT = OrderedJson::object();

const OrderedJson& member(const OrderedJson& value, const char* key) {
    if (!value.is_object()) return EMPTY_OBJECT;
    auto it = value.find(key);
    return it == value.end() ? EMPTY_OBJECT : *it;
}

// A view needs a member that the data lacks: fail like a file error.
const OrderedJson& required(const OrderedJson& value, const char* key, const char* what) {
    if (!value.is_object() || !value.contains(key)) {
        throw std::runtime_error(std::string("catalog member missing: ") + what + "." + key);
    }
    return value.at(key);
}

std::string text_of(const OrderedJson& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number_float()) return base::format_float(value.get<double>());
    if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
    if (value.is_null()) return "None";
    return value.dump();
}

std::string join(const std::vector<std::string>& parts, const std::string& separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += separator;
        out += parts[i];
    }
    return out;
}

std::string list_text(const OrderedJson& value) {
    if (!value.is_array()) return text_of(value);
    std::vector<std::string> parts;
    for (const auto& item : value) parts.push_back(text_of(item));
    return join(parts, ", ");
}

std::string materials_text(const OrderedJson& materials) {
    std::vector<std::string> parts;
    if (materials.is_array()) {
        for (const auto& m : materials) {
            parts.push_back(text_of(member(m, "name")) + " × " + text_of(member(m, "required")));
        }
    }
    return join(parts, ", ");
}

void push_unique(std::vector<std::string>& list, const std::string& value) {
    if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

std::unordered_map<std::string, std::size_t> key_order(const OrderedJson& object) {
    std::unordered_map<std::string, std::size_t> order;
    if (!object.is_object()) return order;
    std::size_t i = 0;
    for (auto it = object.begin(); it != object.end(); ++it) order.emplace(it.key(), i++);
    return order;
}

// Stable sort of rows by their id's rank in `order`; unknown ids last.
template <typename Rank>
void sort_by_rank(std::vector<OrderedJson>& rows, Rank rank) {
    std::stable_sort(rows.begin(), rows.end(), [&](const OrderedJson& a, const OrderedJson& b) {
        return rank(a) < rank(b);
    });
}

std::string id_of(const OrderedJson& row) {
    const auto& id = member(row, "id");
    return id.is_string() ? id.get<std::string>() : id.dump();
}

}  // namespace

std::string duration_text(long long seconds) {
    if (seconds < 0) seconds = 0;
    const long long hours = seconds / 3600;
    const long long minutes = (seconds % 3600) / 60;
    const long long rest = seconds % 60;
    std::vector<std::string> parts;
    if (hours) parts.push_back(std::to_string(hours) + "시간");
    if (minutes) parts.push_back(std::to_string(minutes) + "분");
    if (rest || (!hours && !minutes)) parts.push_back(std::to_string(rest) + "초");
    return join(parts, " ");
}

Catalog::Catalog(fs::path folder) : folder_(std::move(folder)) {}
Catalog::~Catalog() = default;

const OrderedJson& Catalog::load(const char* file) const {
    std::lock_guard lock(mutex_);
    for (const auto& [name, doc] : documents_) {
        if (name == file) return *doc;
    }
    const fs::path path = folder_ / file;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("catalog file cannot be read: " + path.string());
    std::ostringstream buffer;
    buffer << in.rdbuf();
    auto doc = std::make_unique<OrderedJson>();
    try {
        *doc = OrderedJson::parse(buffer.str());
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error("catalog file is not valid JSON: " + path.string() + ": " + e.what());
    }
    documents_.emplace_back(file, std::move(doc));
    return *documents_.back().second;
}

const OrderedJson& Catalog::gather_catalog() const { return load("gather_catalog.json"); }
const OrderedJson& Catalog::processing_catalog() const { return load("processing_catalog.json"); }
const OrderedJson& Catalog::action_paths() const { return load("action-paths.json"); }
const OrderedJson& Catalog::life_reference() const { return load("life-reference-20260920.json"); }
const OrderedJson& Catalog::combat_catalog() const { return load("combat_catalog.json"); }
const OrderedJson& Catalog::abyss_catalog() const { return load("abyss_catalog.json"); }
const OrderedJson& Catalog::processing_coordinates() const {
    return required(load("processing-coordinates.json"), "recipes", "processing-coordinates");
}

OrderedJson Catalog::gather_groups() const {
    const auto order = key_order(member(life_reference(), "gather"));
    struct Entry {
        std::size_t group;
        OrderedJson node;
    };
    std::vector<Entry> nodes;
    const auto& groups = required(gather_catalog(), "groups", "gather_catalog");
    for (std::size_t g = 0; g < groups.size(); ++g) {
        for (const auto& node : member(groups[g], "nodes")) nodes.push_back({g, node});
    }
    std::stable_sort(nodes.begin(), nodes.end(), [&](const Entry& a, const Entry& b) {
        auto ra = order.find(id_of(a.node));
        auto rb = order.find(id_of(b.node));
        const std::size_t ka = ra == order.end() ? order.size() : ra->second;
        const std::size_t kb = rb == order.end() ? order.size() : rb->second;
        return ka < kb;
    });
    std::vector<std::size_t> seen;
    std::map<std::size_t, OrderedJson> rebuilt;
    for (auto& entry : nodes) {
        if (!rebuilt.count(entry.group)) {
            OrderedJson group = groups[entry.group];
            group["nodes"] = OrderedJson::array();
            rebuilt.emplace(entry.group, std::move(group));
            seen.push_back(entry.group);
        }
        rebuilt[entry.group]["nodes"].push_back(std::move(entry.node));
    }
    OrderedJson out = OrderedJson::array();
    for (auto g : seen) out.push_back(std::move(rebuilt[g]));
    return out;
}

OrderedJson Catalog::recipes_by_group() const {
    const auto& doc = processing_catalog();
    const auto order = key_order(member(life_reference(), "processing"));
    std::vector<OrderedJson> recipes;
    for (const auto& r : required(doc, "recipes", "processing_catalog")) recipes.push_back(r);
    sort_by_rank(recipes, [&](const OrderedJson& r) {
        auto it = order.find(id_of(r));
        return it == order.end() ? order.size() : it->second;
    });
    std::map<std::string, std::string> names;
    for (const auto& g : member(doc, "groups")) names[id_of(g)] = text_of(member(g, "name"));
    OrderedJson out = OrderedJson::object();
    for (auto& r : recipes) {
        const std::string group = text_of(member(r, "group"));
        if (!out.contains(group)) {
            auto name = names.find(group);
            if (name == names.end()) throw std::runtime_error("catalog member missing: processing group " + group);
            out[group] = {{"name", name->second}, {"recipes", OrderedJson::array()}};
        }
        out[group]["recipes"].push_back(std::move(r));
    }
    return out;
}

std::vector<std::string> Catalog::gather_output_options(const OrderedJson& node) const {
    std::string id;
    const auto& given = member(node, "id");
    if (given.is_string() && !given.get<std::string>().empty()) {
        id = given.get<std::string>();
    } else {
        const std::string wanted = base::compact_name(text_of(member(node, "name")));
        std::vector<std::string> found;
        for (const auto& group : required(gather_catalog(), "groups", "gather_catalog")) {
            for (const auto& n : member(group, "nodes")) {
                if (base::compact_name(text_of(member(n, "name"))) == wanted) found.push_back(id_of(n));
            }
        }
        if (found.size() != 1) return {};
        id = found.front();
    }
    const auto& gather = member(life_reference(), "gather");
    const bool has_entry = gather.is_object() && gather.contains(id);
    const OrderedJson& entry = has_entry ? gather.at(id) : EMPTY_OBJECT;
    std::vector<std::string> options;
    for (const auto& o : member(entry, "outputs")) push_unique(options, text_of(o));
    if (has_entry && id.rfind("fishing-", 0) == 0) {
        const auto& fishing = member(member(life_reference(), "groups"), "fishing");
        for (const auto& o : member(fishing, "common_outputs")) push_unique(options, text_of(o));
    }
    return options;
}

std::vector<std::pair<std::string, std::vector<std::string>>> Catalog::group_gatherable(
    const std::vector<std::string>& names) const {
    std::vector<std::string> wanted;
    for (const auto& n : names) push_unique(wanted, n);
    std::vector<std::string> taken;
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    const auto& ref_groups = member(life_reference(), "groups");
    for (const auto& group : gather_groups()) {
        std::vector<std::string> candidates;
        const auto& ref = required(ref_groups, id_of(group).c_str(), "life reference groups");
        for (const auto& o : member(ref, "common_outputs")) push_unique(candidates, text_of(o));
        for (const auto& node : group["nodes"]) {
            for (const auto& o : gather_output_options(node)) push_unique(candidates, o);
        }
        std::vector<std::string> list;
        for (const auto& c : candidates) {
            if (std::find(wanted.begin(), wanted.end(), c) != wanted.end()) {
                list.push_back(c);
                push_unique(taken, c);
            }
        }
        if (!list.empty()) out.emplace_back(text_of(member(group, "name")), std::move(list));
    }
    std::vector<std::string> other;
    for (const auto& n : wanted) {
        if (std::find(taken.begin(), taken.end(), n) == taken.end()) other.push_back(n);
    }
    if (!other.empty()) out.emplace_back(OTHER_GROUP_NAME, std::move(other));
    return out;
}

std::set<std::string> Catalog::facility_recipe_names(const std::string& group) const {
    std::set<std::string> out;
    for (const auto& r : required(processing_catalog(), "recipes", "processing_catalog")) {
        if (text_of(member(r, "group")) != group) continue;
        const std::string id = id_of(r);
        std::string name = text_of(member(r, "name"));
        for (const auto& altered : ALTERED_RECIPE_NAMES) {
            if (id == altered.recipe_id) name = altered.work_name;
        }
        out.insert(name);
    }
    return out;
}

OrderedJson Catalog::encyclopedia_rows() const {
    const auto& reference = life_reference();
    const auto& gather = member(reference, "gather");
    const auto& processing = member(reference, "processing");
    const auto& fishing_common = member(member(member(reference, "groups"), "fishing"), "common_outputs");
    OrderedJson rows = OrderedJson::array();
    auto finish = [&](OrderedJson row, const OrderedJson& entries) {
        if (!(member(row, "reference_only").is_boolean() && row["reference_only"].get<bool>())) {
            const std::string id = id_of(row);
            row["reference"] = entries.is_object() && entries.contains(id) ? entries.at(id) : OrderedJson::object();
        }
        if (member(row, "group_id") == "fishing") {
            if (!row["reference"].is_object()) row["reference"] = OrderedJson::object();
            row["reference"]["common_outputs"] = fishing_common;
        }
        rows.push_back(std::move(row));
    };
    for (const auto& group : gather_groups()) {
        const std::string gid = id_of(group);
        for (auto node : group["nodes"]) {
            node["type"] = "채집";
            node["group"] = group["name"];
            node["group_id"] = gid;
            finish(std::move(node), gather);
        }
        for (const auto& extra : member(reference, "reference_only")) {
            if (text_of(member(extra, "group")) != gid) continue;
            OrderedJson row = extra;
            row["type"] = "채집";
            row["group"] = group["name"];
            row["group_id"] = gid;
            row["reference"] = member(extra, "reference");
            finish(std::move(row), gather);
        }
    }
    const OrderedJson by_group = recipes_by_group();
    for (auto it = by_group.begin(); it != by_group.end(); ++it) {
        for (auto recipe : it.value()["recipes"]) {
            recipe["type"] = "가공";
            recipe["group"] = it.value()["name"];
            recipe["group_id"] = it.key();
            finish(std::move(recipe), processing);
        }
    }
    return rows;
}

std::string Catalog::encyclopedia_detail(const OrderedJson& row) const {
    const auto& reference = life_reference();
    const bool reference_only = member(row, "reference_only").is_boolean() && row["reference_only"].get<bool>();
    const bool processing = member(row, "type") == "가공";
    const std::string group_id = text_of(member(row, "group_id"));
    const auto& groups = member(reference, "groups");
    const OrderedJson& ref_group =
        member(groups, (processing && group_id == "wood") ? "processing_wood" : group_id.c_str());
    const OrderedJson& entry = member(row, "reference");
    std::vector<std::string> lines;
    lines.push_back(text_of(member(row, "name")) + " · " + text_of(member(row, "group")));
    if (reference_only) lines.push_back("도감 참고 전용 · 자동화/퀵버튼 이동 미연결");
    if (!processing) {
        if (!reference_only) lines.push_back("기존 카탈로그 요구 레벨: " + text_of(member(row, "required_level")));
        if (ref_group.contains("max_level")) lines.push_back("자료의 스킬 최대 레벨: " + text_of(ref_group["max_level"]));
        if (ref_group.contains("tool")) lines.push_back("필요 도구: " + text_of(ref_group["tool"]));
        const std::pair<const char*, const char*> listed[] = {{"outputs", "산출물: "},
                                                              {"rare_outputs", "희귀/부가 산출물: "},
                                                              {"location", "장소: "},
                                                              {"common_outputs", "전 지역 공통 산출물: "}};
        for (const auto& [key, label] : listed) {
            if (entry.is_object() && entry.contains(key)) lines.push_back(label + list_text(entry.at(key)));
        }
    } else {
        lines.push_back("기존 카탈로그 시설 레벨: " + text_of(member(row, "required_facility_level")));
        lines.push_back("1회 생산량: " + text_of(member(row, "output_per_batch")) + "개");
        lines.push_back("필요 재료: " + materials_text(member(row, "materials")));
        const auto& seconds = member(row, "displayed_processing_seconds");
        const long long whole = seconds.is_number() ? static_cast<long long>(seconds.get<double>()) : 0;
        lines.push_back("소요시간: " + duration_text(whole) + " (게임 관측값 · 사용자 확인)");
    }
    if (entry.is_object() && entry.contains("required_level")) {
        lines.push_back(std::string("참고자료 ") + (processing ? "시설 레벨" : "요구 레벨") + ": " +
                        text_of(entry["required_level"]));
    }
    if (entry.is_object() && entry.contains("materials")) {
        lines.push_back("참고자료 재료: " + materials_text(entry["materials"]));
    }
    if (entry.is_object() && entry.contains("output_per_batch")) {
        lines.push_back("참고자료 생산량: " + text_of(entry["output_per_batch"]) + "개");
    }
    lines.push_back("");
    for (const auto& note : member(ref_group, "notes")) lines.push_back(text_of(note));
    for (const auto& note : member(entry, "notes")) lines.push_back(text_of(note));
    if (entry.is_object() && !entry.empty()) {
        lines.push_back("");
        lines.push_back("출처: 마비노기 모바일 생활 스킬 공개 참고 문서 · " + text_of(member(entry, "section")));
        lines.push_back("사용자 제공 캡처 2026-09-20 · 문서 표시 수정일 2026-09-18");
        lines.push_back("참고자료는 현재 캐릭터의 해금·재고를 보증하지 않습니다.");
    } else {
        lines.push_back("");
        lines.push_back("첨부 표에 직접 대응하는 정보가 없어 기존 게임 관측값만 표시합니다.");
    }
    return join(lines, "\n");
}

const OrderedJson& Catalog::dungeon_options() const {
    {
        std::lock_guard lock(mutex_);
        if (options_) return *options_;
    }
    const auto& combat = combat_catalog();
    const auto& abyss = abyss_catalog();
    const OrderedJson both_party = {"함께하기", "혼자하기"};
    auto menu_rank = [](const auto& order) {
        return [&order](const OrderedJson& row) {
            const std::string id = id_of(row);
            std::size_t i = 0;
            for (const char* known : order) {
                if (id == known) return i;
                ++i;
            }
            return i;
        };
    };
    OrderedJson out = OrderedJson::object();

    OrderedJson abyss_difficulties = OrderedJson::array();
    for (const auto& d : member(abyss, "difficulties")) {
        if (member(d, "within_current_program_scope") == true) abyss_difficulties.push_back(d["name"]);
    }
    out["abyss"] = OrderedJson::array();
    for (auto row : required(abyss, "dungeons", "abyss_catalog")) {
        row["difficulties"] = abyss_difficulties;
        row["sections"] = OrderedJson::array();
        row["party"] = both_party;
        out["abyss"].push_back(std::move(row));
    }

    std::vector<OrderedJson> deep;
    for (auto row : required(combat, "deep", "combat_catalog")) {
        if (id_of(row) == "weekly_deep") continue;
        row["difficulties"] = OrderedJson::array({"어려움"});
        row["party"] = both_party;
        deep.push_back(std::move(row));
    }
    sort_by_rank(deep, menu_rank(DEEP_MENU_ORDER));
    out["deep"] = deep;

    std::vector<OrderedJson> dungeon;
    for (auto row : required(combat, "dungeon", "combat_catalog")) {
        row["party"] = both_party;
        dungeon.push_back(std::move(row));
    }
    sort_by_rank(dungeon, menu_rank(DUNGEON_MENU_ORDER));
    out["dungeon"] = dungeon;

    out["vanguard"] = OrderedJson::array({OrderedJson{{"id", "vanguard_breach"},
                                                      {"name", "뱅가드 브리치"},
                                                      {"difficulties", {"일반"}},
                                                      {"sections", OrderedJson::array()},
                                                      {"party", {"함께하기"}}}});

    out["hunt"] = OrderedJson::array();
    for (auto row : required(combat, "hunt", "combat_catalog")) {
        row["sections"] = OrderedJson::array();
        row["party"] = OrderedJson::array({"게임 설정 유지"});
        row["status"] = "catalog_hunt_entry";
        out["hunt"].push_back(std::move(row));
    }

    std::lock_guard lock(mutex_);
    if (!options_) options_ = std::make_unique<OrderedJson>(std::move(out));
    return *options_;
}

std::optional<std::string> Catalog::node_name(const std::string& id) const {
    for (const auto& group : gather_groups()) {
        for (const auto& node : group["nodes"]) {
            if (member(node, "id") == id) return text_of(member(node, "name"));
        }
    }
    return std::nullopt;
}

std::vector<nlohmann::json> Catalog::processing_recipe_rows(std::string_view id) const {
    std::vector<nlohmann::json> rows;
    for (const auto& row : processing_catalog().at("recipes")) {
        if (row.value("id", "") == id) rows.push_back(nlohmann::json::parse(row.dump()));
    }
    return rows;
}

std::optional<std::string> Catalog::recipe_name(const std::string& id) const {
    for (const auto& r : required(processing_catalog(), "recipes", "processing_catalog")) {
        if (member(r, "id") == id) return text_of(member(r, "name"));
    }
    return std::nullopt;
}

namespace {
std::mutex shared_mutex;  // guards shared_instance
std::unique_ptr<Catalog> shared_instance;
}  // namespace

Catalog& shared_catalog() {
    std::lock_guard lock(shared_mutex);
    if (!shared_instance) shared_instance = std::make_unique<Catalog>(resource_dir());
    return *shared_instance;
}

void use_catalog_folder(const fs::path& folder) {
    std::lock_guard lock(shared_mutex);
    shared_instance = std::make_unique<Catalog>(folder);
}

GatherNode GatherNode::of(const nlohmann::json& row) { return {row.value("id", ""), row.value("name", "")}; }

}  // namespace mini_torvek
