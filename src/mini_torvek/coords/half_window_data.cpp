#include "mini_torvek/coords/half_window_data.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/json_access.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/core/paths.hpp"

namespace mini_torvek {
namespace {

using nlohmann::json;

constexpr std::size_t GATHER_ENTRIES = 78;
constexpr std::size_t PROCESSING_ENTRIES = 91;
constexpr std::size_t MAX_FILE_BYTES = 16u * 1024u * 1024u;
constexpr std::string_view ALIAS_NODE = "insect-009";
constexpr std::string_view ALIAS_NAME = "일렁이는 빛 무리";
constexpr std::string_view ALIAS_TEXT = "일렇이는 빛 무리";

[[noreturn]] void refuse(const std::string& reason) { throw std::invalid_argument(reason); }

void check(bool condition, const std::string& reason) {
    if (!condition) refuse(reason);
}

bool has(const json& object, std::string_view key) { return base::find_member(object, key) != nullptr; }

bool finite_in(const json& v, double low, double high) {
    return base::is_finite_number(v) && v.get<double>() >= low && v.get<double>() <= high;
}

bool is_region(const json* v) {
    if (!v || !v->is_array() || v->size() != 4) return false;
    for (const json& x : *v) {
        if (!base::is_finite_number(x)) return false;
    }
    const double l = (*v)[0].get<double>(), t = (*v)[1].get<double>();
    const double r = (*v)[2].get<double>(), b = (*v)[3].get<double>();
    return 0 <= l && l < r && r <= 1 && 0 <= t && t < b && b <= 1;
}

bool nonempty_text(const json* v) { return v && v->is_string() && !v->get_ref<const std::string&>().empty(); }

void validate_step(const json& step) {
    check(step.is_object(), "invalid step");
    const std::string kind = base::text_member(step, "kind");
    if (kind == "key") {
        check(base::text_member(step, "key") == "C", "unregistered life key");
    } else if (kind == "click") {
        check(is_region(base::find_member(step, "region")), "invalid click region");
    } else if (kind == "scroll") {
        const json* point = base::find_member(step, "point");
        check(point && point->is_array() && point->size() == 2 && finite_in((*point)[0], 0, 1) &&
                  finite_in((*point)[1], 0, 1),
              "invalid scroll point");
        const json* delta = base::find_member(step, "delta");
        const std::int64_t delta_value = delta ? base::integer_value(*delta).value_or(0) : 0;
        check(delta_value == -600 || delta_value == 600, "invalid scroll delta");
        if (const json* repeat = base::find_member(step, "repeat")) {
            const auto n = base::integer_value(*repeat);
            check(n && *n >= 1 && *n <= 30, "invalid scroll repeat");
        }
    } else {
        refuse("unregistered step");
    }
    for (const char* delay : {"delay_before_seconds", "delay_after_seconds"}) {
        if (const json* v = base::find_member(step, delay)) check(finite_in(*v, 0, 3), "invalid step delay");
    }
}

void validate_steps(const json* steps) {
    check(steps && steps->is_array(), "invalid step");
    for (const json& step : *steps) validate_step(step);
}

void validate_gather(const std::string& id, const json& entry) {
    check(entry.is_object() && base::text_member(entry, "id") == id && nonempty_text(base::find_member(entry, "name")),
          "invalid gathering identity");
    const std::string name = base::text_member(entry, "name");
    json expected_aliases = json::array({name});
    if (id == ALIAS_NODE) {
        expected_aliases = json::array({name, ALIAS_TEXT});
        const json expected_evidence = {{"source_sha256", HALF_WINDOW_ALIAS_EVIDENCE_SHA256},
                                        {"ocr_text", ALIAS_TEXT},
                                        {"visually_reviewed_title", name},
                                        {"decision", "accepted_visual_identity_only"}};
        const json* evidence = base::find_member(entry, "title_alias_evidence");
        check(name == ALIAS_NAME && evidence && *evidence == expected_evidence, "unverified gathering OCR alias");
    }
    const json* aliases = base::find_member(entry, "title_aliases");
    check(aliases && *aliases == expected_aliases, "unregistered gathering title alias");
    for (const char* field : {"category_region", "row_region", "panel_region", "title_region", "requirement_region",
                              "link_region"}) {
        check(is_region(base::find_member(entry, field)), "invalid gathering region: " + id + ":" + field);
    }
    const json* steps = base::find_member(entry, "steps");
    check(steps && steps->is_array() && steps->size() >= 4, "missing gathering tape");
    validate_steps(steps);
    const json& first = steps->front();
    const json& last = steps->back();
    check(base::text_member(first, "kind") == "key" && base::text_member(first, "key") == "C" &&
              base::find_member(last, "region") && *base::find_member(last, "region") == entry["row_region"],
          "unbound gathering tape");
    const json* evidence = base::find_member(entry, "evidence");
    const json* confirmed = evidence ? base::find_member(*evidence, "row_open_confirmed") : nullptr;
    check(confirmed && *confirmed == true, "unconfirmed gathering row");
}

void validate_processing(const std::string& id, const json& entry) {
    check(entry.is_object() && base::text_member(entry, "id") == id && nonempty_text(base::find_member(entry, "name")) &&
              nonempty_text(base::find_member(entry, "group")) && is_region(base::find_member(entry, "facility_region")),
          "invalid processing identity");
    for (const char* part_name : {"remote", "local"}) {
        const json* part = base::find_member(entry, part_name);
        check(part && is_region(base::find_member(*part, "recipe_region")), "invalid recipe region: " + id);
        const std::string viewport = base::text_member(*part, "viewport");
        check(viewport == "scroll_top" || viewport == "scroll_clamped_bottom", "unregistered recipe viewport");
        if (const json* steps = base::find_member(*part, "scroll_steps")) validate_steps(steps);
    }
}

void validate_controls(const json* controls) {
    check(controls && controls->is_object() && has(*controls, "scroll_top"), "invalid processing control: scroll_top");
    for (const auto& [key, value] : controls->items()) {
        if (key == "facilities" || key == "scroll_top" || key == "scroll_point" || key == "scroll_top_note" ||
            key == "storage_confirm") {
            continue;
        }
        check(is_region(&value), "invalid processing control: " + key);
    }
    if (const json* storage = base::find_member(*controls, "storage_confirm")) {
        check(storage->is_null(), "unmeasured storage confirmation must stay absent");
    }
    if (const json* facilities = base::find_member(*controls, "facilities")) {
        check(facilities->is_object(), "invalid facility region");
        for (const auto& item : facilities->items()) check(is_region(&item.value()), "invalid facility region");
    }
    validate_step((*controls)["scroll_top"]);
}

}  // namespace

void validate_half_window_document(const json& d) {
    check(d.is_object() && base::find_member(d, "schema_version") && d["schema_version"] == 1 &&
              base::text_member(d, "profile_id") == HALF_WINDOW_PROFILE_ID && d.value("client_size", json()) == json{1916, 2041} &&
              d.value("size_tolerance_px", json()) == 4 && base::text_member(d, "game_ui_style") == "PC" &&
              d.value("game_ui_percent", json()) == 70,
          "unsupported half-window profile");
    const json* gather = base::find_member(d, "gather");
    check(gather && gather->is_object() && gather->size() == GATHER_ENTRIES, "incomplete gathering data");
    const json* processing = base::find_member(d, "processing");
    check(processing && processing->is_object() && processing->size() == PROCESSING_ENTRIES,
          "incomplete processing data");
    for (const auto& [id, entry] : gather->items()) validate_gather(id, entry);
    for (const auto& [id, entry] : processing->items()) validate_processing(id, entry);
    validate_controls(base::find_member(d, "processing_controls"));
}

HalfWindowData::HalfWindowData(std::filesystem::path file) : file_(std::move(file)) {}

std::shared_ptr<const json> HalfWindowData::loaded() {
    std::lock_guard lock(mutex_);
    if (document_) return document_;
    try {
        base::StrictJsonLimits limits;
        limits.max_bytes = MAX_FILE_BYTES;
        json document = base::read_json_file_strict(file_, limits);
        validate_half_window_document(document);
        document_ = std::make_shared<const json>(std::move(document));
        return document_;
    } catch (const std::exception&) {
        // Not remembered: the next call tries the file again.
        throw MiniError(MSG_HALF_WINDOW_DATA);
    }
}

json HalfWindowData::half_data() { return *loaded(); }

json HalfWindowData::gather_entry(std::string_view node_id) {
    const auto document = loaded();
    const json* entry = base::find_member((*document)["gather"], node_id);
    require(entry != nullptr, "수집된 창모드 채집 품목이 아닙니다.");
    return *entry;
}

json HalfWindowData::processing_entry(std::string_view recipe_id, bool local) {
    const auto document = loaded();
    const json* entry = base::find_member((*document)["processing"], recipe_id);
    require(entry != nullptr, "수집된 창모드 가공 품목이 아닙니다.");
    json out = json::object();
    for (const char* key : {"id", "name", "group", "facility_region"}) out[key] = (*entry)[key];
    for (const auto& [key, value] : (*entry)[local ? "local" : "remote"].items()) out[key] = value;
    out["local"] = local;
    return out;
}

HalfWindowData& half_window_data() {
    static HalfWindowData data(resource_dir() / std::string(HALF_WINDOW_RESOURCE_NAME));
    return data;
}

}  // namespace mini_torvek
