#include "mini_torvek/life/source_life.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "mini_torvek/coords/prepared_route_geometry.hpp"
#include "mini_torvek/core/rule_snapshot.hpp"
#include "mini_torvek/observe/focused_ocr.hpp"
#include "mini_torvek/observe/processing_screens.hpp"
#include "mini_torvek/store/catalog.hpp"
#include "mini_torvek/store/processing_recipe.hpp"

namespace mini_torvek::life {
namespace {

using nlohmann::json;

// Roles whose captions are searched in their own prepared band, whatever
// band the caller names (the materials caption lives in the recipe body).
const char* own_band(std::string_view role) {
    for (const char* r : {"processing.collect", "processing.facility.travel", "processing.register",
                          "processing.result.confirm", "processing.result.title"}) {
        if (role == r) return r;
    }
    return role == "processing.materials" ? "processing.recipe.body" : nullptr;
}

constexpr std::string_view MATERIALS_LABEL = "필요한 재료";
constexpr std::string_view MOVE_LABEL = "설비로 이동";
// The move button's backing share in its band.
constexpr double MOVE_BODY_FRACTION = 0.12;

GreenBody green_body(const RuleSnapshot& rules) { return processing_green_body(rules); }

const OrderedJson* catalog_group(const Catalog& catalog, const std::string& group) {
    for (const auto& row : catalog.processing_catalog().at("groups")) {
        if (row.value("id", "") == group) return &row;
    }
    return nullptr;
}

}  // namespace

// ---- AdaptiveLife ----

AdaptiveLife::AdaptiveLife(LifeScreen& screen, ProcessingPort* processing_port)
    : screen_(screen), processing_port_(processing_port) {}

GameFrame AdaptiveLife::image() {
    screen_.check();
    GameFrame frame = screen_.capture();
    rows_owner_.reset();
    rows_.clear();
    return frame;
}

const std::vector<TextRow>& AdaptiveLife::rows(const GameFrame& image, const std::vector<NormalizedRegion>& bands) {
    const RuleSnapshot& rules = screen_.rules();
    const std::pair<std::uint64_t, std::string> owner{image.serial(), rules.digest()};
    if (rows_owner_ != owner) {
        rows_.clear();
        rows_owner_ = owner;
    }
    auto it = rows_.find(bands);
    if (it == rows_.end()) {
        const double minimum = execution_rules::number(rules, "life.ocr.minimum_confidence", 0.5);
        it = rows_.emplace(bands, unique_rows(rules, screen_.ocr(), image, bands, minimum)).first;
    }
    return it->second;
}

std::optional<LifeTarget> AdaptiveLife::find(const GameFrame& image, const std::vector<std::string>& labels,
                                             const std::vector<NormalizedRegion>& bands, std::string_view role) {
    std::vector<std::string> wanted = labels;
    const json ruled = execution_rules::value(screen_.rules(), "life.labels." + std::string(role), nullptr);
    if (ruled.is_string()) {
        wanted = {ruled.get<std::string>()};
    } else if (ruled.is_array() && !ruled.empty() &&
               std::all_of(ruled.begin(), ruled.end(), [](const json& x) { return x.is_string(); })) {
        wanted = ruled.get<std::vector<std::string>>();
    }
    return find_caption(rows(image, bands), wanted, role, image);
}

GameFrame AdaptiveLife::wait_state(const std::string& group, const std::vector<ProcessingView>& states,
                                   base::Seconds timeout) {
    if (processing_port_) processing_port_->wait(group, states, timeout);
    return image();
}

void AdaptiveLife::leave() {
    if (processing_port_) processing_port_->leave();
    group_.reset();
    recipe_.reset();
}

void AdaptiveLife::close_detail(const std::optional<std::string>& group) {
    const std::optional<std::string> target = group ? group : group_;
    if (!target) throw MiniError(MSG_NO_FACILITY_OWNERSHIP);
    if (processing_port_) processing_port_->close_detail(*target);
    recipe_.reset();
}

std::string AdaptiveLife::display_name(const ProcessingRecipe& recipe) {
    return life::display_name(recipe.id_text(), recipe.name_text());
}

// ---- SourceLife ----

std::vector<NormalizedRegion> SourceLife::ocr_bands(const std::vector<std::string>& roles) {
    const PreparedBundle* bundle = nullptr;
    try {
        bundle = &screen_.prepared_bundle(OBSERVATION_SCENE, json::object());
    } catch (const CoordinatePreparationRequired&) {
        throw processing_screens::ProcessingViewUncertain(MSG_OBSERVATION_NOT_PREPARED);
    }
    std::vector<NormalizedRegion> bands;
    for (const std::string& role : roles) {
        const PreparedRecord* record = find_prepared_role(*bundle, role);
        const json* roi = record ? &record->metadata() : nullptr;
        if (roi && roi->contains("normalized_roi")) roi = &roi->at("normalized_roi");
        if (!roi || !roi->is_array() || roi->size() != 4 ||
            !std::all_of(roi->begin(), roi->end(), [](const json& x) { return x.is_number(); })) {
            throw processing_screens::ProcessingViewUncertain(MSG_OBSERVATION_NOT_PREPARED);
        }
        bands.push_back({(*roi)[0].get<double>(), (*roi)[1].get<double>(), (*roi)[2].get<double>(), (*roi)[3].get<double>()});
    }
    return bands;
}

std::optional<LifeTarget> SourceLife::find(const GameFrame& image, const std::vector<std::string>& labels,
                                           const std::vector<NormalizedRegion>& bands, std::string_view role) {
    if (const char* band = own_band(role)) return AdaptiveLife::find(image, labels, ocr_bands({band}), role);
    return AdaptiveLife::find(image, labels, bands, role);
}

std::optional<LifeTarget> SourceLife::find_in(const GameFrame& image, std::string_view label, const char* band_role,
                                              std::string_view role) {
    return find(image, {std::string(label)}, ocr_bands({band_role}), role);
}

bool SourceLife::undimmed(const GameFrame& image, const std::optional<LifeTarget>& found) {
    return found && processing_screens::heading_visible(rules(), image, found->source_region);
}

bool SourceLife::field_ready(const GameFrame& image) { return ocr().field_ready(rules(), image); }

bool SourceLife::facility_list_ready(const GameFrame& image) {
    if (!undimmed(image, find_in(image, "가공", "processing.menu.heading", "processing.menu.heading"))) return false;
    std::vector<std::string> names;
    for (const auto& row : screen_.catalog().processing_catalog().at("groups")) names.push_back(compact(row.value("name", "")));
    for (const TextRow& row : rows(image, ocr_bands({"processing.facilities.cards"}))) {
        if (std::find(names.begin(), names.end(), compact(row.text)) != names.end() &&
            processing_screens::heading_visible(rules(), image, row.region)) {
            return true;
        }
    }
    return false;
}

ProcessingView SourceLife::crafting_menu_state(const GameFrame& image) {
    const TextRow* tab = nullptr;
    int count = 0;
    for (const TextRow& row : rows(image, ocr_bands({"processing.menu.heading"}))) {
        const std::string key = compact(row.text);
        if (key == "제작" || key == "연금술" || key == "빠른제작") tab = &row, ++count;
    }
    const bool other = count == 1 && processing_screens::heading_visible(rules(), image, tab->region);
    return other ? ProcessingView::other_tab : ProcessingView::unknown;
}

ProcessingView SourceLife::transition_state(const std::string& group, const GameFrame& image) {
    const RuleSnapshot& r = rules();
    const NormalizedRegion travel_band = ocr_bands({"processing.facility.travel"}).front();
    const bool move_present =
        processing_screens::prepared_travel_button_visible(r, image, travel_band, false, MOVE_BODY_FRACTION);
    if (processing_port_ && !move_present) {
        const auto queue = processing_port_->read_source_queue(image, group);
        if (queue && !queue->slots.empty() &&
            processing_screens::heading_visible(r, image, ocr_bands({"processing.facility.heading"}).front())) {
            processing_port_->remember_visible_queue(group, image, queue->slots, queue->upgrade_visible);
            return ProcessingView::local;
        }
    }
    if (move_present) {
        const std::vector<TextRow>& band_rows = rows(image, {travel_band});
        const TextRow* move = nullptr;
        int count = 0;
        for (const TextRow& row : band_rows) {
            if (compact(row.text) == compact(MOVE_LABEL)) move = &row, ++count;
        }
        if (count == 1 && processing_screens::heading_visible(r, image, move->region)) {
            if (processing_port_) {
                // The plain button's place, without the upgrade button beside it.
                const json state{{"facility_id", group},
                                 {"remote", true},
                                 {"move_visible", true},
                                 {"upgrade_visible", false},
                                 {"branch_basis", "owned-remote-upgrade-hidden-initial-candidate"}};
                const PreparedRecord* plain = find_prepared_role(
                    screen_.prepared_bundle("processing.facility.travel", state), "processing.facility.travel");
                if (plain) {
                    const double centre = (move->region[0] + move->region[2]) / 2 * image.width();
                    processing_port_->set_move_upgrade_visible(centre > plain->rect().right());
                }
            }
            return ProcessingView::remote;
        }
    }
    if (processing_port_ && processing_port_->travel_group() == group &&
        green_caption(image, ocr_bands({"processing.register"}).front(), green_body(r)) &&
        processing_screens::heading_visible(r, image, ocr_bands({"processing.recipe.body"}).front()) &&
        undimmed(image, find_in(image, "가공하기", "processing.register", "processing.register"))) {
        return ProcessingView::local_detail;
    }
    return ProcessingView::unknown;
}

ProcessingView SourceLife::state(const std::string& group, const GameFrame& image) {
    const std::pair<std::uint64_t, std::string> owner{image.serial(), rules().digest()};
    if (states_owner_ != owner) {
        states_.clear();
        states_owner_ = owner;
    }
    if (const auto it = states_.find(group); it != states_.end()) return it->second;
    const ProcessingView decided = decide_state(group, image);
    states_.emplace(group, decided);
    return decided;
}

ProcessingView SourceLife::decide_state(const std::string& group, const GameFrame& image) {
    const OrderedJson* facility = catalog_group(screen_.catalog(), group);
    if (!facility) throw MiniError(MSG_UNKNOWN_FACILITY);
    const std::string title = facility->value("name", "");
    if (processing_port_) {
        if (auto proven = processing_port_->owned_visual_state(group, image)) return *proven;
    }
    const RuleSnapshot& r = rules();
    if (processing_screens::detail::observed_slot_detail(r, ocr(), image, ocr_bands({"processing.slot.detail"}).front())) {
        return ProcessingView::slot_detail;
    }
    if (undimmed(image, find_in(image, "가공 완료", "processing.result.title", "processing.result.title")) &&
        undimmed(image, find_in(image, "확인", "processing.result.confirm", "processing.result.confirm"))) {
        return ProcessingView::reward;
    }
    const auto heading = find_in(image, title, "processing.facility.heading", std::string(HEADING_ROLE));
    if (heading) {
        const bool materials = undimmed(image, find_in(image, MATERIALS_LABEL, "processing.recipe.body", "processing.materials"));
        if (materials && find_in(image, "가공하러 가기", "processing.register", "processing.register")) {
            return ProcessingView::remote_detail;
        }
        if (materials && find_in(image, "가공하기", "processing.register", "processing.register")) {
            return ProcessingView::local_detail;
        }
        if (!undimmed(image, heading)) return ProcessingView::unknown;
        return transition_state(group, image);
    }
    if (field_ready(image)) return ProcessingView::field;
    if (facility_list_ready(image)) return ProcessingView::facilities;
    return crafting_menu_state(image);
}

bool SourceLife::recipe_ready(const ProcessingRecipe& recipe, const GameFrame& image) {
    if (processing_port_ && processing_port_->owned_detail_ready(recipe, image)) return true;
    if (state(recipe.group_text(), image) != ProcessingView::local_detail) return false;
    const std::vector<std::string> materials = recipe.material_names();
    std::vector<std::string> known;
    for (const auto& row : screen_.catalog().processing_catalog().at("recipes")) {
        for (const auto& m : row.value("materials", OrderedJson::array())) known.push_back(m.value("name", ""));
    }
    return recipe_rows_match(rows(image, ocr_bands({"processing.recipe.body"})), display_name(recipe), materials, known) &&
           green_caption(image, ocr_bands({"processing.register"}).front(), green_body(rules()));
}

}  // namespace mini_torvek::life
