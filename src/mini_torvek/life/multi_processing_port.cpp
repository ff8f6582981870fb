#include "mini_torvek/life/multi_processing_port.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "mini_torvek/coords/prepared_route_geometry.hpp"
#include "mini_torvek/coords/ui_route_runtime.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/core/rule_snapshot.hpp"
#include "mini_torvek/core/rule_values.hpp"
#include "mini_torvek/gameio/connector.hpp"
#include "mini_torvek/layout/source_processing_capacity.hpp"
#include "mini_torvek/life/life_service.hpp"
#include "mini_torvek/observe/adaptive_ui.hpp"
#include "mini_torvek/observe/focused_ocr.hpp"
#include "mini_torvek/observe/processing_screens.hpp"
#include "mini_torvek/store/catalog.hpp"
#include "mini_torvek/store/processing_recipe.hpp"
#include "mini_torvek/store/store.hpp"
#include "mini_torvek/window/automation.hpp"
#include "mini_torvek/window/fullscreen_popup_dismissal.hpp"
#include "mini_torvek/window/game_window.hpp"
#include "mini_torvek/window/idleness.hpp"

namespace mini_torvek::life {

namespace {

// The code points of a UTF-8 text; a malformed sequence reads as U+FFFD.
std::u32string code_points(std::string_view text) {
    std::u32string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const int length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || i + static_cast<std::size_t>(length) > text.size()) {
            out.push_back(U'\uFFFD');
            ++i;
            continue;
        }
        char32_t c = length == 1 ? lead : lead & (0x7F >> length);
        bool valid = true;
        for (int k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
            valid = valid && (next & 0xC0) == 0x80;
            c = (c << 6) | (next & 0x3F);
        }
        out.push_back(valid ? c : U'\uFFFD');
        i += valid ? static_cast<std::size_t>(length) : 1;
    }
    return out;
}

bool hangul_syllable(char32_t c) { return c >= 0xAC00 && c <= 0xD7A3; }
bool latin_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char32_t c) { return c >= '0' && c <= '9'; }
bool white(char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0xA0 || c == 0x3000; }

// The level of a heading of `title` starting at `at`, or nothing.
std::optional<int> heading_at(const std::u32string& text, std::size_t at, const std::u32string& title) {
    if (at > 0 && (hangul_syllable(text[at - 1]) || latin_letter(text[at - 1]))) return std::nullopt;
    std::size_t i = at;
    const auto skip_white = [&] {
        while (i < text.size() && white(text[i])) ++i;
    };
    for (std::size_t k = 0; k < title.size(); ++k) {
        if (k > 0) skip_white();
        if (i >= text.size() || text[i] != title[k]) return std::nullopt;
        ++i;
    }
    // An optional "시설", white space allowed before it and between its syllables.
    {
        const std::size_t before = i;
        skip_white();
        bool facility = i < text.size() && text[i] == U'시';
        if (facility) {
            ++i;
            skip_white();
            facility = i < text.size() && text[i] == U'설';
        }
        if (facility) {
            ++i;
        } else {
            i = before;
        }
    }
    skip_white();
    if (i >= text.size() || (text[i] != 'L' && text[i] != 'l')) return std::nullopt;
    ++i;
    skip_white();
    if (i >= text.size() || (text[i] != 'V' && text[i] != 'v')) return std::nullopt;
    ++i;
    skip_white();
    if (i < text.size() && text[i] == '.') ++i;
    skip_white();
    const std::size_t first = i;
    int level = 0;
    while (i < text.size() && digit(text[i])) {
        if (i - first >= 6) return std::nullopt;  // no facility has such a level
        level = level * 10 + static_cast<int>(text[i] - '0');
        ++i;
    }
    if (i == first) return std::nullopt;
    if (i < text.size() && text[i] == '.' && i + 1 < text.size() && digit(text[i + 1])) return std::nullopt;
    return level;
}

}  // namespace

std::optional<int> parse_facility_level(std::string_view text, std::string_view group) {
    if (!processing_screens::group_name(group)) return std::nullopt;
    const std::u32string points = code_points(text);
    std::optional<int> found;
    bool ours = false;
    int matches = 0;
    for (const auto& [id, name] : processing_screens::GROUP_NAMES) {
        const std::u32string title = code_points(name);
        for (std::size_t at = 0; at < points.size(); ++at) {
            const std::optional<int> level = heading_at(points, at, title);
            if (!level) continue;
            ++matches;
            found = level;
            ours = id == group;
        }
    }
    if (matches != 1 || !ours) return std::nullopt;
    return found;
}


// ---- official rows and materials ----

using nlohmann::json;
using processing_screens::EscapeLatch;
using processing_screens::ProcessingReceiptUncertain;
using processing_screens::ProcessingViewUncertain;

namespace {

bool state_in(ProcessingView state, const std::vector<ProcessingView>& states) {
    return std::find(states.begin(), states.end(), state) != states.end();
}

bool whole_at_least(const json& value, std::int64_t minimum) {
    return value.is_number_integer() && value.get<std::int64_t>() >= minimum;
}

// The stock locations a registration may draw on, with their labels.
constexpr std::pair<std::string_view, std::string_view> LOCATIONS[] = {
    {"inventory", "가방"}, {"character_storage", "본인 보관함"}, {"account_storage", "계정 보관함"}};

// Unlocked units per location of one material; nothing at a location whose
// count is unreadable. Raises for a category clash or a malformed row.
std::map<std::string, std::optional<std::int64_t>> material_units(const json& stock, const std::string& name) {
    std::map<std::string, std::optional<std::int64_t>> units;
    for (const auto& [location, label] : LOCATIONS) units[std::string(location)] = 0;
    std::set<std::string> categories;
    for (const json& row : stock) {
        if (!row.is_object() || row.value("DisplayName", json()) != name) continue;
        const std::string location = row.value("Location", "");
        if (!units.count(location)) continue;
        if (const auto it = row.find("Category"); it != row.end()) categories.insert(it->dump());
        if (categories.size() > 1) throw MiniError(std::string(MSG_MATERIAL_CATEGORY) + name);
        const json count = row.value("Count", json());
        const json locked = row.value("IsLocked", json());
        if (!whole_at_least(count, 0) || !locked.is_boolean()) throw MiniError(std::string(MSG_MATERIAL_COUNT) + name);
        if (!locked.get<bool>() && units[location]) *units[location] += count.get<std::int64_t>();
    }
    return units;
}

std::int64_t required_of(const GivenMaterial& material) {
    if (!whole_at_least(material.required, 1)) throw MiniError(MSG_MATERIAL_REQUIRED);
    return material.required.get<std::int64_t>();
}

std::string name_of(const GivenMaterial& material) {
    return material.name.is_string() ? material.name.get<std::string>() : std::string();
}

// The materials a slot is filled from, each count checked in its turn: a row
// without a list has none, one whose list is no list has one without a count.
std::vector<GivenMaterial> fill_materials(const ProcessingRecipe& recipe) {
    if (std::optional<std::vector<GivenMaterial>> given = recipe.given_materials()) return std::move(*given);
    const auto list = recipe.other.find("materials");
    if (list == recipe.other.end() || list->is_null()) return {};
    return {GivenMaterial{}};
}

// The facility's title as its screens write it ("금속 가공").
constexpr std::pair<std::string_view, std::string_view> SINGLE_GROUPS[] = {
    {"metal", "금속 가공"},   {"wood", "목재 가공"},     {"leather", "가죽 가공"},
    {"cloth", "옷감 가공"},   {"medicine", "약품 가공"}, {"food", "식재료 가공"}};

std::string group_title(const std::string& group) {
    for (const auto& [id, title] : SINGLE_GROUPS) {
        if (id == group) return std::string(title);
    }
    return group;
}

}  // namespace

WorkCounts work_counts(const json& rows) {
    if (!rows.is_array()) throw MiniError(MSG_WORKS_FORMAT);
    WorkCounts counts;
    for (const json& row : rows) {
        const auto text = [&](const char* key) {
            const json value = row.is_object() ? row.value(key, json()) : json();
            return value.is_string() && !value.get<std::string>().empty();
        };
        if (!row.is_object() || !text("DisplayName") || !text("FacilityName") ||
            !row.value("IsCompleted", json()).is_boolean()) {
            throw MiniError(MSG_WORK_ROW);
        }
        ++counts[{row["FacilityName"].get<std::string>(), row["DisplayName"].get<std::string>()}];
    }
    return counts;
}

std::string work_name(const ProcessingRecipe& recipe) {
    const std::string id = recipe.id_text();
    for (const AlteredName& altered : ALTERED_RECIPE_NAMES) {
        if (id == altered.recipe_id) return altered.work_name;
    }
    return recipe.name_text();
}

json works_for_group(const json& works, const std::string& group) {
    const std::set<std::string> names = shared_catalog().facility_recipe_names(group);
    json rows = json::array();
    std::set<std::string> facilities;
    for (const json& row : works) {
        if (!row.is_object()) continue;
        const json name = row.value("DisplayName", json());
        if (!name.is_string() || !names.count(name.get<std::string>())) continue;
        const json facility = row.value("FacilityName", json());
        if (facility.is_string() && !facility.get<std::string>().empty()) facilities.insert(facility.get<std::string>());
        rows.push_back(row);
    }
    if (facilities.size() > 1) throw MiniError(MSG_FACILITY_ANSWERS);
    return rows;
}

int fillable_jobs(const ProcessingRecipe& recipe, int count, const json& stock) {
    if (!stock.is_array()) throw MiniError(MSG_STOCK_FORMAT);
    std::int64_t jobs = count;
    for (const GivenMaterial& material : fill_materials(recipe)) {
        const std::int64_t required = required_of(material);
        std::int64_t total = 0;
        for (const auto& [location, units] : material_units(stock, name_of(material))) total += units.value_or(0);
        jobs = std::min(jobs, total / required);
    }
    return static_cast<int>(std::max<std::int64_t>(0, jobs));
}

int bag_jobs(const ProcessingRecipe& recipe, int count, const json& stock) {
    fillable_jobs(recipe, count, stock);
    std::int64_t jobs = count;
    for (const GivenMaterial& material : fill_materials(recipe)) {
        const std::int64_t required = required_of(material);
        jobs = std::min(jobs, material_units(stock, name_of(material))["inventory"].value_or(0) / required);
    }
    return static_cast<int>(std::max<std::int64_t>(0, jobs));
}

// ---- the port ----

MultiProcessingPort::MultiProcessingPort(AutomationService& service)
    : service_(service), latch_(std::make_unique<EscapeLatch>()) {
    last_popup_check_ = service_.clock().monotonic_now();
}

MultiProcessingPort::~MultiProcessingPort() = default;

SourceLife& MultiProcessingPort::life() {
    if (!life_) {
        screen_ = std::make_unique<ServiceLifeScreen>(service_);
        life_ = std::make_unique<SourceLife>(*screen_, service_, this);
    }
    return *life_;
}

const RuleSnapshot& MultiProcessingPort::rules() { return life().rules(); }

base::Seconds MultiProcessingPort::rule_seconds(const char* key, double fallback) {
    return base::Seconds(execution_rules::number(*service_.rules(), key, fallback));
}

double MultiProcessingPort::monotonic_seconds() {
    return base::seconds_of(service_.clock().monotonic_now().time_since_epoch());
}

void MultiProcessingPort::report(const std::string& text) { service_.status(text); }

void MultiProcessingPort::keep_life_in_step() {
    SourceLife& port = life();
    port.set_processing_target(group_, recipe_ ? std::make_shared<const ProcessingRecipe>(*recipe_) : nullptr);
}

bool MultiProcessingPort::window_in_front() {
    GameWindow* window = service_.game_window();
    return window && window->is_foreground();
}

// ---- contexts and ownership ----

MultiProcessingPort::QueueContext MultiProcessingPort::queue_context() {
    QueueContext c;
    if (GameWindow* window = service_.game_window()) {
        c.hwnd = static_cast<std::int64_t>(window->hwnd());
        c.pid = window->pid();
        c.width = window->width();
        c.height = window->height();
        c.generation = window->layout_generation().value_or(0);
        if (const std::shared_ptr<UiRouteRuntime> runtime = service_.ui_route_runtime()) {
            if (const UiRouteSnapshotPtr snapshot = runtime->snapshot()) c.settings = snapshot->signature;
        }
    }
    c.resume = service_.input_resume_generation();
    return c;
}

MultiProcessingPort::SurfaceContext MultiProcessingPort::surface_context() {
    SurfaceContext c;
    c.window = queue_context();
    c.window.resume = 0;
    c.stamp = last_input_stamp();
    return c;
}

bool MultiProcessingPort::surface_valid(const SurfaceContext& context) {
    QueueContext now = queue_context();
    now.resume = 0;
    if (!(now == context.window)) return false;
    const std::optional<std::uint32_t> stamp = last_input_stamp();
    return stamp == context.stamp || detail::input_is_owned(service_, stamp);
}

void MultiProcessingPort::context_guard(const SurfaceContext& context) {
    service_.check();
    if (!surface_valid(context)) throw ProcessingViewUncertain(MSG_USER_CHANGED_ROUTE);
}

void MultiProcessingPort::tape_guard(const std::string& group, const QueueContext& context) {
    service_.check();
    if (!local_owned(group) || !(queue_context() == context)) {
        throw ProcessingViewUncertain(MSG_USER_CHANGED_TAPE);
    }
}

std::function<bool()> MultiProcessingPort::surface_guard() {
    const SurfaceContext context = surface_context();
    return [this, context] {
        context_guard(context);
        return true;
    };
}

std::function<bool()> MultiProcessingPort::list_tape_guard(const std::string& group) {
    const QueueContext context = queue_context();
    return [this, group, context] {
        tape_guard(group, context);
        return true;
    };
}

void MultiProcessingPort::recovery_opened(const std::string& group, ProcessingView state) {
    latch_->opened(group, state);
    remember_surface(group, state);
    if (state == ProcessingView::local) {
        local_owner_ = std::make_pair(group, queue_context());
        selection_owner_.reset();
    } else if (state == ProcessingView::field || state == ProcessingView::remote ||
               state == ProcessingView::remote_detail) {
        local_owner_.reset();
        selection_owner_.reset();
    }
}

void MultiProcessingPort::remember_surface(const std::string& group, ProcessingView state) {
    surface_ = Surface{state == ProcessingView::field ? std::nullopt : std::optional<std::string>(group), state,
                       surface_context()};
}

std::optional<ProcessingView> MultiProcessingPort::owned_surface_any() {
    if (!surface_ || !surface_valid(surface_->context)) return std::nullopt;
    return surface_->state;
}

std::optional<ProcessingView> MultiProcessingPort::owned_surface(const std::string& group) {
    const std::optional<ProcessingView> state = owned_surface_any();
    if (!state) return std::nullopt;
    if (group.empty() || surface_->group == group || *state == ProcessingView::field) return state;
    return std::nullopt;
}

bool MultiProcessingPort::local_owned(const std::string& group) {
    return local_owner_ && local_owner_->first == group && local_owner_->second == queue_context();
}

void MultiProcessingPort::remember_selection(const ProcessingRecipe& recipe) {
    const std::string group = recipe.group_text();
    selection_owner_ = std::make_tuple(group, recipe.id_text(), queue_context());
    remember_surface(group, ProcessingView::local_detail);
}

bool MultiProcessingPort::selection_owned(const ProcessingRecipe& recipe) {
    return selection_owner_ && std::get<0>(*selection_owner_) == recipe.group_text() &&
           std::get<1>(*selection_owner_) == recipe.id_text() && std::get<2>(*selection_owner_) == queue_context();
}

// ---- screen state ----

std::optional<NormalizedRegion> MultiProcessingPort::observation_band(const std::string& role) {
    try {
        return life().ocr_bands({role}).front();
    } catch (const ProcessingViewUncertain&) {
        return std::nullopt;
    }
}

ProcessingView MultiProcessingPort::state(const std::string& group, const GameFrame* image) {
    const GameFrame frame = image ? *image : life().image();
    if (std::optional<ProcessingView> owned = owned_visual_state(group, frame)) return *owned;
    return life().state(group, frame);
}

bool MultiProcessingPort::owned_detail_ready(const ProcessingRecipe& recipe, const GameFrame& image) {
    const std::optional<NormalizedRegion> reg = observation_band("processing.register");
    const std::optional<NormalizedRegion> body = observation_band("processing.recipe.body");
    if (!reg || !body) return false;
    const RuleSnapshot& r = rules();
    const GreenBody green{execution_rules::number(r, "processing.button.green_min", 115.0),
                          execution_rules::number(r, "processing.button.red_ratio", 1.15),
                          execution_rules::number(r, "processing.button.blue_ratio", 1.04),
                          execution_rules::number(r, "processing.button.minimum_fraction", 0.28)};
    (void)recipe;
    return green_caption(image, *reg, green) && processing_screens::heading_visible(r, image, *body);
}

std::optional<ProcessingView> MultiProcessingPort::owned_visual_state(const std::string& group,
                                                                      const GameFrame& image) {
    if (!window_in_front()) return std::nullopt;
    const QueueContext context = queue_context();
    if (selection_owner_ && std::get<0>(*selection_owner_) == group && std::get<2>(*selection_owner_) == context) {
        const std::vector<ProcessingRecipe> rows = shared_catalog().processing_recipe_rows(std::get<1>(*selection_owner_));
        if (!rows.empty() && owned_detail_ready(rows.back(), image)) return ProcessingView::local_detail;
    }
    if (!local_owner_ || local_owner_->first != group || !(local_owner_->second == context)) return std::nullopt;
    const std::optional<NormalizedRegion> heading = observation_band("processing.facility.heading");
    if (!heading || !processing_screens::heading_visible(rules(), image, *heading)) return std::nullopt;
    const std::optional<QueueReading> rings = read_source_queue(image, group);
    if (rings && !rings->slots.empty()) return ProcessingView::local;
    return std::nullopt;
}

ProcessingView MultiProcessingPort::transition_state(const std::string& group, const GameFrame& image) {
    return life().transition_state(group, image);
}

// ---- rings ----

std::optional<QueueGridHint> MultiProcessingPort::source_queue_hint(const GameFrame& image, bool upgrade_visible,
                                                                    const std::string& group) {
    const std::shared_ptr<UiRouteRuntime> runtime = service_.ui_route_runtime();
    const UiRouteSnapshotPtr snapshot = runtime ? runtime->prepared_snapshot() : nullptr;
    if (!runtime || !snapshot) throw ProcessingViewUncertain(MSG_NO_LIFE_CONTAINER);
    if (image.width() != snapshot->width || image.height() != snapshot->height) {
        throw ProcessingViewUncertain(MSG_QUEUE_SIZE_CHANGED);
    }
    json state{{"maximum", MAX_SLOTS}, {"upgrade_visible", upgrade_visible}};
    if (!group.empty()) {
        if (const std::optional<int> known = known_capacity(group)) state["queue_count"] = *known;
    }
    const PreparedRecord* record = find_prepared_role(runtime->prepared_bundle("processing.queue.observe", state),
                                                      "processing.queue.hint");
    if (!record) return std::nullopt;
    return queue_grid_hint(record->metadata().value("hint", json()));
}

std::optional<ProcessingPort::QueueReading> MultiProcessingPort::read_source_queue(const GameFrame& image,
                                                                                  const std::string& group) {
    std::vector<bool> variants{false};
    const std::shared_ptr<UiRouteRuntime> runtime = service_.ui_route_runtime();
    if (runtime && runtime->prepared_snapshot() && runtime->prepared_snapshot()->orientation == "portrait") {
        variants.push_back(true);
    }
    const RuleSnapshot& r = rules();
    const RingThresholds thresholds{execution_rules::number(r, "processing.slots.edge_threshold", 70.0),
                                    execution_rules::number(r, "processing.slots.source_accumulator", 25.0),
                                    execution_rules::number(r, "processing.slots.empty_contrast", 2.5)};
    std::optional<QueueReading> found;
    int with_rings = 0;
    for (const bool upgrade : variants) {
        const std::optional<QueueGridHint> hint = source_queue_hint(image, upgrade, group);
        if (!hint) continue;
        std::vector<SlotRecord> slots = rings_.observed_slots(image, *hint, thresholds);
        if (slots.empty()) continue;
        ++with_rings;
        found = QueueReading{std::move(slots), upgrade};
    }
    if (with_rings != 1) return std::nullopt;
    return found;
}

void MultiProcessingPort::remember_visible_queue(const std::string& group, const GameFrame& image,
                                                 const std::vector<SlotRecord>& slots, bool upgrade_visible) {
    queue_.reset();
    const QueueContext context = queue_context();
    const adaptive_ui::FrameProvenance provenance = adaptive_ui::image_observation(image);
    if (image.width() != context.width || image.height() != context.height ||
        (provenance.generation && *provenance.generation != context.generation)) {
        throw ProcessingViewUncertain(MSG_QUEUE_CONTEXT_CHANGED);
    }
    if (slots.empty() || slots.size() > static_cast<std::size_t>(MAX_SLOTS)) {
        throw ProcessingViewUncertain(MSG_QUEUE_COUNT);
    }
    const double age = monotonic_seconds() - provenance.time;
    if (age < 0 || age > QUEUE_OBSERVATION_AGE.count()) throw ProcessingViewUncertain(MSG_QUEUE_OLD);
    queue_ = QueueObservation{group, static_cast<int>(slots.size()), context, provenance.time, upgrade_visible};
    const json cleanup = collection_cleanup();
    if (cleanup.is_object() && cleanup.value("group", "") == group) {
        const std::optional<NormalizedRegion> heading = observation_band("processing.facility.heading");
        if (heading && processing_screens::heading_visible(rules(), image, *heading)) write_cleanup(nullptr);
    }
}

// ---- navigation ----

json MultiProcessingPort::visit(const ProcessingRecipe& recipe) {
    const ProcessingRecipe row = recipe_row(recipe);
    visiting_ = row;
    settle_collection_tail();
    service_.check();
    const std::string group = row.group_text();
    if (local_owned(group)) {
        group_ = group;
        recipe_ = row;
        keep_life_in_step();
        return {{"group", group}, {"state", view_text(ProcessingView::local)}};
    }
    life().visit(row);
    group_ = group;
    recipe_ = row;
    keep_life_in_step();
    return {{"group", group}, {"state", view_text(ProcessingView::local)}};
}

void MultiProcessingPort::focus_for_visit(const std::string&) {
    bool refused = false;
    while (true) {
        service_.check();
        if (refused) {
            wait_route_input_idle(service_);
            service_.check();
        }
        GameWindow* window = service_.game_window();
        try {
            if (window && !window->is_foreground() && !window->ensure_foreground(true, true)) {
                throw InputInterrupted(MSG_FOCUS_PENDING);
            }
        } catch (const InputInterrupted&) {
            const base::MonoTime now = service_.clock().monotonic_now();
            if (!last_focus_report_ || now - *last_focus_report_ >= std::chrono::seconds(10)) {
                report(std::string(MSG_FOCUS_PENDING));
                last_focus_report_ = now;
            }
            refused = true;
            service_.sleep(rule_seconds("processing.recovery.poll_interval", 1.0));
            continue;
        }
        if (!owned_surface_any()) fullscreen_popup::recover_fullscreen_popup(service_);
        return;
    }
}

bool MultiProcessingPort::leave_other_observed_facility(const std::string& group, const GameFrame& image) {
    std::vector<std::pair<std::string, ProcessingView>> seen;
    for (const auto& row : shared_catalog().processing_catalog().at("groups")) {
        const std::string other = row.value("id", "");
        if (other == group) continue;
        const ProcessingView state = life().state(other, image);
        if (state == ProcessingView::local || state == ProcessingView::remote ||
            state == ProcessingView::local_detail || state == ProcessingView::remote_detail) {
            seen.emplace_back(other, state);
        }
    }
    if (seen.size() != 1) return false;
    const auto& [other, state] = seen.front();
    group_ = other;
    recipe_.reset();
    owned_view_ = true;
    remember_surface(other, state);
    keep_life_in_step();
    leave_recipe(nullptr);
    return true;
}

void MultiProcessingPort::leave_recipe(const ProcessingRecipe* recipe) {
    settle_collection_tail();
    queue_.reset();
    if (!group_ && recipe) {
        ProcessingRecipe row = recipe_row(*recipe);
        group_ = row.group_text();
        recipe_ = std::move(row);
    }
    if (travelling(group_.value_or("")) != std::optional<bool>(false) && travel_group_ && group_ == travel_group_) {
        throw ProcessingViewUncertain(MSG_TRAVEL_NO_CLOSE);
    }
    ProcessingView now = ProcessingView::unknown;
    if (const std::optional<ProcessingView> owned = group_ ? owned_surface(*group_) : owned_surface_any()) {
        now = *owned;
    } else if (group_) {
        now = state(*group_);
    } else {
        fullscreen_popup::recover_fullscreen_popup(service_);
        const GameFrame frame = life().image();
        now = life().field_ready(frame) ? ProcessingView::field : ProcessingView::unknown;
    }
    remember_surface(group_.value_or(""), now);
    if (!detail_view(now) && now != ProcessingView::local && now != ProcessingView::remote &&
        now != ProcessingView::field) {
        throw ProcessingViewUncertain(MSG_ROUTE_UNOWNED);
    }
    {
        const AutomationService::CoordinateSequence sequence = service_.coordinate_sequence();
        if (detail_view(now) && group_) {
            close_detail(*group_);
            now = owned_surface(*group_).value_or(ProcessingView::unknown);
        }
        if ((now == ProcessingView::local || now == ProcessingView::remote) && group_) close_once(*group_, now);
    }
    local_owner_.reset();
    group_.reset();
    recipe_.reset();
    keep_life_in_step();
}

// ---- closing ----

bool MultiProcessingPort::close_once(const std::string& group, ProcessingView state, bool recovery) {
    return close_once_with(group, state, recovery, surface_context());
}

bool MultiProcessingPort::close_once_with(const std::string& group, ProcessingView state, bool recovery,
                                          const SurfaceContext& context) {
    base::Clock& clock = service_.clock();
    if (!latch_->available(group, state, clock.monotonic_now(), recovery)) {
        throw ProcessingViewUncertain(MSG_ALREADY_CLOSED);
    }
    const bool owned = !recovery && owned_surface(group) == state;
    InputOptions options;
    options.skip_if_guard_fails = recovery;
    options.guard = [this, group, state, recovery, owned, context, &clock] {
        service_.check();
        const bool holds = surface_valid(context) && (!owned || owned_surface(group) == state) &&
                           latch_->available(group, state, clock.monotonic_now(), recovery);
        if (!holds && !recovery) throw InputInterrupted(MSG_CLOSE_CHANGED);
        return holds;
    };
    options.before_send = [this, group, state, &clock] {
        latch_->sent(group, state, clock.monotonic_now());
        if (state == ProcessingView::local_detail && travel_group_ == group) arrival_detail_closed_ = true;
        selection_owner_.reset();
        surface_.reset();
        if (state == ProcessingView::local || state == ProcessingView::remote || state == ProcessingView::unknown) {
            local_owner_.reset();
        }
    };
    bool sent = false;
    try {
        sent = service_.processing_input("key", std::string("ESC"), options);
    } catch (const InputInterrupted& e) {
        if (recovery) return false;
        throw ProcessingViewUncertain(e.what());
    }
    if (sent && owned) {
        // What an owned screen's close leaves showing.
        static const std::map<ProcessingView, ProcessingView> NEXT{
            {ProcessingView::local_detail, ProcessingView::local},
            {ProcessingView::remote_detail, ProcessingView::remote},
            {ProcessingView::slot_detail, ProcessingView::local},
            {ProcessingView::local, ProcessingView::field},
            {ProcessingView::remote, ProcessingView::field}};
        if (const auto it = NEXT.find(state); it != NEXT.end()) recovery_opened(group, it->second);
    }
    return sent;
}

void MultiProcessingPort::close_detail(const std::string& group) {
    ProcessingView now = ProcessingView::unknown;
    if (const std::optional<ProcessingView> owned = owned_surface(group)) {
        now = *owned;
    } else {
        now = state(group);
        remember_surface(group, now);
    }
    if (!detail_view(now)) throw ProcessingViewUncertain(MSG_DETAIL_UNSEEN);
    const AutomationService::CoordinateSequence sequence = service_.coordinate_sequence();
    close_once(group, now);
}

bool MultiProcessingPort::collection_hit_slot(const std::string& group) {
    service_.check();
    if (!window_in_front()) {
        wait_route_input_idle(service_);
        service_.check();
        if (GameWindow* window = service_.game_window()) window->ensure_foreground(true, false);
    }
    return state(group) == ProcessingView::slot_detail;
}

void MultiProcessingPort::close_misdirected_slot(const std::string& group) {
    owned_view_ = true;
    if (!collection_hit_slot(group)) throw ProcessingViewUncertain(MSG_SLOT_CHANGED);
    remember_surface(group, ProcessingView::slot_detail);
    close_detail(group);
}

void MultiProcessingPort::close_arrival_detail(const std::string& group) {
    const bool own_travel = travel_group_ == group;
    if (own_travel && arrival_detail_closed_) return;
    if (own_travel || latch_->available(group, ProcessingView::local_detail, service_.clock().monotonic_now())) {
        recovery_opened(group, ProcessingView::local_detail);
        close_detail(group);
    }
}

// ---- travel and waiting ----

void MultiProcessingPort::travel(const std::string& group, const CoordinateRef& target) {
    travel_target_ = target;
    send_travel(group, target);
    wait_for(group, {ProcessingView::local});
    travel_group_.reset();
    recovery_opened(group, ProcessingView::local);
}

void MultiProcessingPort::send_travel(const std::string& group, const CoordinateRef& target) {
    if (target.button_id().empty()) throw ProcessingViewUncertain(MSG_TRAVEL_PREPARED_ONLY);
    const SurfaceContext context = surface_context();
    InputOptions options;
    options.guard = [this, group, context] {
        service_.check();
        if (!surface_valid(context) || owned_surface(group) != ProcessingView::remote) {
            throw ProcessingViewUncertain(MSG_TRAVEL_ROUTE_CHANGED);
        }
        return true;
    };
    options.before_send = [this, group] {
        owned_view_ = true;
        if (travel_group_ != group) arrival_detail_closed_ = false;
        travel_group_ = group;
        need_t_ = true;
        last_travel_confirm_.reset();
        last_travel_request_ = service_.clock().monotonic_now();
    };
    const AutomationService::CoordinateSequence sequence = service_.coordinate_sequence();
    service_.processing_input("click", target, options);
}

bool MultiProcessingPort::confirm_travel(const std::string& group, const GameFrame& image) {
    if (travel_group_ != group) return false;
    SurfaceContext context = surface_context();
    const json stamp = image.info().value("game_frame_input_stamp", json());
    if (stamp.is_number_unsigned() || stamp.is_number_integer()) context.stamp = stamp.get<std::uint32_t>();
    const std::optional<NormalizedRegion> confirm = observation_band("processing.travel.confirm");
    const std::optional<NormalizedRegion> cancel = observation_band("processing.travel.cancel");
    if (!confirm || !cancel || !processing_screens::prepared_travel_popup_visible(rules(), image, *confirm, *cancel)) {
        return false;
    }
    const base::MonoTime now = service_.clock().monotonic_now();
    if (last_travel_confirm_ &&
        now - *last_travel_confirm_ < base::duration_of(rule_seconds("processing.travel.confirm_interval", 0.5))) {
        service_.coordinate_step();
        return true;
    }
    const std::shared_ptr<UiRouteRuntime> runtime = service_.ui_route_runtime();
    if (!runtime) throw ProcessingViewUncertain(MSG_NO_LIFE_CONTAINER);
    const CoordinateRef target = runtime->prepared_ref("processing.travel.confirm", "processing.travel.confirm",
                                                       {{"facility_id", group}});
    InputOptions options;
    options.guard = [this, context] {
        context_guard(context);
        return true;
    };
    options.before_send = [this] { last_travel_confirm_ = service_.clock().monotonic_now(); };
    {
        const AutomationService::CoordinateSequence sequence = service_.coordinate_sequence();
        service_.processing_input("click", target, options);
    }
    report(group_title(group) + std::string(MSG_TRAVEL_CONFIRMED));
    return true;
}

std::optional<bool> MultiProcessingPort::travelling(const std::string& group) {
    if (!travel_group_ || *travel_group_ != group) return false;
    AutomationConnector* tool = service_.connector();
    if (!tool) return std::nullopt;
    const std::optional<json> flag = detail::flag(tool->read_activity(), "IsAutoTraveling", "autoTravel");
    if (!flag || !flag->is_boolean()) return std::nullopt;
    return flag->get<bool>();
}

ProcessingView MultiProcessingPort::wait(const std::string& group, const std::vector<ProcessingView>& states,
                                         base::Seconds timeout) {
    return wait_for(group, states, timeout);
}

ProcessingView MultiProcessingPort::wait_for(const std::string& group, const std::vector<ProcessingView>& expected,
                                             base::Seconds timeout, bool result_cleanup) {
    base::Clock& clock = service_.clock();
    const SurfaceContext context = surface_context();
    base::MonoTime last_report = clock.monotonic_now();
    const base::Seconds poll = rule_seconds("processing.wait.poll_interval", 0.5);
    const base::Seconds report_every = rule_seconds("processing.wait.report_interval", timeout.count());
    const auto expects = [&](ProcessingView s) { return state_in(s, expected); };
    // Arrival counts only while no travel runs, and a plain field only when
    // the game says whether it travels.
    const auto acceptable = [&](ProcessingView s, const std::optional<bool>& moving) {
        return moving != std::optional<bool>(true) && expects(s) && !(!moving && s == ProcessingView::field);
    };
    while (true) {
        service_.check();
        if (!surface_valid(context)) throw ProcessingViewUncertain(MSG_WAIT_CHANGED);
        if (!window_in_front() && !service_.observation_foreground()) {
            service_.sleep(poll);
            continue;
        }
        service_.coordinate_step();
        const GameFrame frame = life().image();
        if (confirm_travel(group, frame)) continue;
        const std::optional<bool> moving = travelling(group);
        ProcessingView now = moving.value_or(false) ? ProcessingView::unknown : transition_state(group, frame);
        if (now == ProcessingView::unknown && expects(ProcessingView::field) && life().field_ready(frame)) {
            now = ProcessingView::field;
        }
        if (now == ProcessingView::unknown && result_cleanup && !moving.value_or(false)) now = state(group, &frame);
        if (!moving.value_or(false) && acceptable(now, moving)) {
            if (now == ProcessingView::local || now == ProcessingView::field) travel_group_.reset();
            recovery_opened(group, now);
            return now;
        }
        if (!moving.value_or(false) && now == ProcessingView::local_detail && expects(ProcessingView::local)) {
            close_arrival_detail(group);
            service_.sleep(poll);
            continue;
        }
        if (moving.value_or(false)) press_travel_wings(context);
        const base::MonoTime now_time = clock.monotonic_now();
        if (!last_popup_check_ ||
            now_time - *last_popup_check_ >= base::duration_of(rule_seconds("processing.popup.poll_interval", 3.0))) {
            last_popup_check_ = now_time;
            if (fullscreen_popup::recover_fullscreen_popup(service_, &frame)) continue;
        }
        if (moving.value_or(false)) {
            service_.sleep(poll);
            continue;
        }
        if (now == ProcessingView::remote && moving == std::optional<bool>(false) && travel_group_ == group &&
            travel_target_ && last_travel_request_ &&
            now_time - *last_travel_request_ >=
                base::duration_of(rule_seconds("processing.travel.confirm_interval", 0.5))) {
            send_travel(group, *travel_target_);
            continue;
        }
        if (now_time - last_report >= base::duration_of(report_every)) {
            const ProcessingView full = state(group, &frame);
            const bool travel_pending = travel_group_.has_value();
            if (full == ProcessingView::other_tab && expects(ProcessingView::remote) && !travel_pending) {
                retry_crafting_tab(group);
            } else if (full == ProcessingView::facilities && expects(ProcessingView::remote) && !travel_pending) {
                recovery_opened(group, full);
                retry_facility_selection(group);
            } else if (full == ProcessingView::local || full == ProcessingView::remote ||
                       full == ProcessingView::local_detail || full == ProcessingView::field) {
                if (acceptable(full, moving)) {
                    if (full == ProcessingView::local || full == ProcessingView::field) travel_group_.reset();
                    recovery_opened(group, full);
                    return full;
                }
                if (full == ProcessingView::local_detail && expects(ProcessingView::local)) close_arrival_detail(group);
            }
            report(std::string(MSG_WAIT_RECHECK));
            last_report = clock.monotonic_now();
        }
        service_.sleep(poll);
    }
}

void MultiProcessingPort::press_travel_wings(const SurfaceContext& context) {
    if (!need_t_ || !service_.use_travel_wings()) return;
    // The user may turn the wings off, or act, up to the press: then no T.
    InputOptions options;
    options.skip_if_guard_fails = true;
    options.guard = [this, context] { return service_.use_travel_wings() && surface_valid(context); };
    options.before_send = [this] { need_t_ = false; };
    const AutomationService::CoordinateSequence sequence = service_.coordinate_sequence();
    service_.processing_input("key", std::string("T"), options);
}

void MultiProcessingPort::retry_facility_selection(const std::string& group) {
    const ProcessingRecipe* owner = visiting_ ? &*visiting_ : recipe_ ? &*recipe_ : nullptr;
    if (!owner || owner->group_text() != group) throw ProcessingViewUncertain(MSG_RESELECT_UNOWNED);
    const SurfaceContext context = surface_context();
    {
        const AutomationService::CoordinateSequence sequence = service_.coordinate_sequence();
        life().select_facility(group, [this, group, context] {
            context_guard(context);
            return owned_surface(group) == ProcessingView::facilities;
        });
        service_.coordinate_step();
    }
    report(std::string(MSG_RESELECT_FACILITY));
}

void MultiProcessingPort::retry_crafting_tab(const std::string& group) {
    const SurfaceContext context = surface_context();
    const std::function<bool()> guard = [this, context] {
        context_guard(context);
        return true;
    };
    {
        const AutomationService::CoordinateSequence sequence = service_.coordinate_sequence();
        if (!life().select_processing_tab(guard)) throw ProcessingViewUncertain(MSG_RETRY_TAB_DEFERRED);
        life().select_facility(group, guard);
        service_.coordinate_step();
    }
    report(std::string(MSG_RESELECT_TAB));
}

// ---- capacity ----

std::optional<int> MultiProcessingPort::known_capacity(const std::string& group) {
    const auto it = levels_.find(group);
    if (it == levels_.end() || !(it->second.context == queue_context())) return std::nullopt;
    return it->second.slots;
}

int MultiProcessingPort::facility_capacity(const std::string& group, const GameFrame* image) {
    service_.check();
    if (!processing_screens::group_name(group) || group_ != group) throw MiniError(MSG_NOT_CURRENT_FACILITY);
    if (!local_owned(group)) throw ProcessingViewUncertain(MSG_LEVEL_UNOWNED);
    if (const std::optional<int> known = known_capacity(group)) return *known;
    if (service_.coordinate_depth() > 0) throw ProcessingViewUncertain(MSG_LEVEL_IN_SEQUENCE);
    const QueueContext context = queue_context();
    const std::shared_ptr<UiRouteRuntime> runtime = service_.ui_route_runtime();
    if (!runtime || !runtime->require_prepared() || !runtime->prepared_snapshot()) {
        throw ProcessingViewUncertain(MSG_NO_LIFE_CONTAINER);
    }
    const UiRouteSnapshotPtr snapshot = runtime->prepared_snapshot();
    const GameFrame frame = image ? *image : life().image();
    if (frame.width() != snapshot->width || frame.height() != snapshot->height) {
        throw ProcessingViewUncertain(MSG_LEVEL_SIZE_CHANGED);
    }
    const std::optional<NormalizedRegion> heading = observation_band("processing.facility.heading");
    if (!heading || !processing_screens::heading_visible(rules(), frame, *heading)) {
        throw ProcessingViewUncertain(MSG_LEVEL_HEADING);
    }
    const std::string text = life().ocr().text(rules(), frame, *heading);
    const std::optional<int> level = parse_facility_level(text, group);
    if (!level || !(queue_context() == context) || !local_owned(group)) {
        throw ProcessingViewUncertain(MSG_LEVEL_RECHECK);
    }
    const std::optional<std::int64_t> slots = slot_capacity(json(group), json(*level), shared_catalog().folder() / "processing-facility-capacity.json");
    if (!slots || *slots < 1 || *slots > MAX_SLOTS) throw ProcessingViewUncertain(MSG_LEVEL_SLOTS);
    levels_[group] = Level{context, *level, static_cast<int>(*slots)};
    report(group_title(group) + " 시설 Lv." + std::to_string(*level) + " · 원본 슬롯 " + std::to_string(*slots) +
           "개 · 준비 배치 사용");
    return static_cast<int>(*slots);
}

int MultiProcessingPort::capacity(const std::string& group, const json& rows) {
    if (group_ != group) throw MiniError(MSG_NOT_CURRENT_FACILITY);
    work_counts(rows);
    const json cleanup = collection_cleanup();
    if (cleanup.is_object()) {
        const ProcessingRecipe recipe = cleanup_recipe(cleanup);
        settle_collection_tail();
        if (!local_owned(group)) visit(recipe);
    }
    const int count = facility_capacity(group);
    if (static_cast<int>(rows.size()) > count) {
        forget_level(group);
        throw ProcessingViewUncertain(MSG_CAPACITY_ROWS);
    }
    return count;
}

// ---- official reads ----

ProcessingRecipe MultiProcessingPort::recipe_row(const ProcessingRecipe& recipe) {
    std::vector<ProcessingRecipe> rows = shared_catalog().processing_recipe_rows(recipe.id_text());
    if (rows.empty()) throw MiniError(MSG_NOT_PROCESSING_RECIPE);
    if (!recipe.same_entry(rows.front())) throw MiniError(MSG_RECIPE_MISMATCH);
    return std::move(rows.front());
}

namespace {

bool passes_through(const MiniError& e) {
    return dynamic_cast<const Cancelled*>(&e) || dynamic_cast<const GameClientClosed*>(&e) ||
           dynamic_cast<const CoordinatePreparationRequired*>(&e);
}

Connector& tool_of(AutomationService& service) {
    auto* tool = dynamic_cast<Connector*>(service.connector());
    if (!tool) throw MiniError(MSG_NO_TOOL);
    return *tool;
}

}  // namespace

json MultiProcessingPort::works(const std::string& group) {
    if (!processing_screens::group_name(group)) throw MiniError(MSG_NOT_PROCESSING_FACILITY);
    service_.check();
    try {
        json rows = works_for_group(tool_of(service_).altering_works().at("works"), group);
        work_counts(rows);
        return rows;
    } catch (const MiniError& e) {
        if (passes_through(e)) throw;
        throw ProcessingViewUncertain(std::string(MSG_WORKS_REREAD) + e.what());
    }
}

json MultiProcessingPort::inventory() {
    service_.check();
    json rows;
    try {
        rows = tool_of(service_).inventory();
    } catch (const MiniError& e) {
        if (passes_through(e)) throw;
        throw ProcessingViewUncertain(std::string(MSG_STOCK_REREAD) + e.what());
    }
    if (!rows.is_array()) throw MiniError(MSG_STOCK_FORMAT);
    return rows;
}

// ---- completion window ----

json MultiProcessingPort::collection_cleanup() {
    if (Store* store = service_.store()) return store->snapshot().value("processing_cleanup", json(nullptr));
    return memory_cleanup_;
}

void MultiProcessingPort::write_cleanup(const json& record) {
    if (Store* store = service_.store()) {
        store->set_processing_cleanup(record);
    } else {
        memory_cleanup_ = record;
    }
}

void MultiProcessingPort::remember_collected_result(const ProcessingRecipe& recipe) {
    const json record{{"kind", "processing"},
                      {"group", recipe.group_text()},
                      {"recipe", recipe.id_text()},
                      {"task_identity", service_.task_identity() ? json(*service_.task_identity()) : json(nullptr)}};
    const json existing = collection_cleanup();
    if (existing.is_object()) {
        if (existing != record) throw MiniError(MSG_OTHER_CLEANUP);
        return;
    }
    write_cleanup(record);
}

ProcessingRecipe MultiProcessingPort::cleanup_recipe(const json& record) {
    const json identity = service_.task_identity() ? json(*service_.task_identity()) : json(nullptr);
    if (record.value("kind", "") != "processing" || record.value("task_identity", json()) != identity) {
        throw MiniError(MSG_OTHER_JOB_CLEANUP);
    }
    for (ProcessingRecipe& row : shared_catalog().processing_recipe_rows(record.value("recipe", ""))) {
        if (row.group_text() == record.value("group", "")) return std::move(row);
    }
    throw MiniError(MSG_CLEANUP_RECIPE);
}

std::optional<json> MultiProcessingPort::settle_collection_tail(std::optional<ProcessingView> observed_state) {
    const json record = collection_cleanup();
    if (!record.is_object()) return std::nullopt;
    return finish_collection(cleanup_recipe(record), observed_state);
}

json MultiProcessingPort::finish_collection(const ProcessingRecipe& recipe, std::optional<ProcessingView> observed_state) {
    const ProcessingRecipe row = recipe_row(recipe);
    const std::string group = row.group_text();
    const ProcessingView reached = close_collection(group, row, observed_state);
    return {{"group", group}, {"state", view_text(reached)}, {"collect_replayed", false}};
}

ProcessingView MultiProcessingPort::close_collection(const std::string& group, const ProcessingRecipe& row,
                                                     std::optional<ProcessingView> observed_state) {
    ProcessingView now = observed_state ? *observed_state : state(group);
    const std::vector<ProcessingView> back{ProcessingView::local, ProcessingView::local_detail, ProcessingView::field};
    if (now == ProcessingView::slot_detail) {
        close_misdirected_slot(group);
        now = wait_for(group, back);
    }
    while (now == ProcessingView::reward) {
        remember_surface(group, now);
        const SurfaceContext context = surface_context();
        const std::shared_ptr<UiRouteRuntime> runtime = service_.ui_route_runtime();
        if (!runtime) throw ProcessingViewUncertain(MSG_NO_LIFE_CONTAINER);
        const CoordinateRef target = runtime->prepared_ref("processing.result", "processing.result.confirm", {{"settled", true}});
        InputOptions options;
        options.guard = [this, group, context] {
            context_guard(context);
            return owned_surface(group) == ProcessingView::reward;
        };
        {
            const AutomationService::CoordinateSequence sequence = service_.coordinate_sequence();
            service_.processing_input("click", target, options);
        }
        std::vector<ProcessingView> next = back;
        next.push_back(ProcessingView::reward);
        now = wait_for(group, next, base::Seconds(15.0), true);
    }
    if (!state_in(now, back)) throw ProcessingViewUncertain(MSG_COLLECT_TAIL_UNSEEN);
    if (now == ProcessingView::field) {
        group_.reset();
        recipe_.reset();
    } else {
        group_ = group;
        recipe_ = row;
    }
    recovery_opened(group, now);
    keep_life_in_step();
    write_cleanup(nullptr);
    return now;
}

// ---- registration ----

int MultiProcessingPort::named(const json& rows, const std::string& name) {
    int n = 0;
    for (const json& row : rows) n += row.is_object() && row.value("DisplayName", "") == name;
    return n;
}

MultiProcessingPort::Registration MultiProcessingPort::register_works(const ProcessingRecipe& recipe, int count,
                                                                      const BeforeSend& before_send,
                                                                      const std::optional<json>& rows,
                                                                      const std::optional<json>& stock,
                                                                      std::optional<int> capacity) {
    const ProcessingRecipe row = recipe_row(recipe);
    if (count < 1 || count > MAX_SLOTS) throw MiniError(MSG_REGISTER_COUNT);
    const std::string group = row.group_text();
    std::optional<json> given_rows = rows, given_stock = stock;
    if (!local_owned(group)) {
        visit(row);
        given_rows.reset();
        given_stock.reset();
        capacity.reset();
    }
    group_ = group;
    recipe_ = row;
    keep_life_in_step();
    const int slots = facility_capacity(group);
    const json before = given_rows ? *given_rows : works(group);
    work_counts(before);
    if (static_cast<int>(before.size()) > slots) {
        forget_level(group);
        throw ProcessingViewUncertain(MSG_REGISTER_ROWS);
    }
    return register_current(row, count, before, before_send, given_stock, capacity);
}

MultiProcessingPort::Registration MultiProcessingPort::register_current(const ProcessingRecipe& recipe, int count,
                                                                        const json& before,
                                                                        const BeforeSend& before_send,
                                                                        const std::optional<json>& stock_given,
                                                                        std::optional<int> capacity_given) {
    const std::string group = recipe.group_text();
    const QueueContext context = queue_context();
    const json stock = stock_given ? *stock_given : inventory();
    const int slots = facility_capacity(group);
    const int usable = std::min(capacity_given ? *capacity_given : capacity(group, before), slots);
    const int free = std::max(0, usable - static_cast<int>(before.size()));
    int jobs = std::min({count, free, fillable_jobs(recipe, count, stock)});
    const int from_bag = bag_jobs(recipe, jobs, stock);
    const bool storage = jobs > 0 && from_bag == 0;
    jobs = storage ? 1 : from_bag;

    std::string notes;
    for (const std::string& name : recipe.material_names()) {
        const auto units = material_units(stock, name);
        std::string entries;
        for (const auto& [location, label] : LOCATIONS) {
            if (!entries.empty()) entries += ", ";
            const std::optional<std::int64_t>& n = units.at(std::string(location));
            entries += std::string(label) + " " + (n ? std::to_string(*n) : std::string("미확인"));
        }
        if (!notes.empty()) notes += " / ";
        notes += name + " [" + entries + "]";
    }
    report("가공 재료 분리 · " + notes + " · 이번 " + std::to_string(jobs) + "건 · " +
           (storage ? "보관함 전송 확인 필요" : "가방 재료 묶음"));

    std::optional<std::pair<std::shared_ptr<SourceStorageConfirmation>, std::shared_ptr<StorageRegistration>>> armed;
    std::shared_ptr<SourceStorageConfirmation> confirmation;
    if (storage) confirmation = std::make_shared<SourceStorageConfirmation>(service_, this);
    const std::string name = work_name(recipe);
    int attempted = 0;
    if (jobs > 0) {
        const AutomationService::CoordinateSequence sequence = service_.coordinate_sequence();
        for (int i = 0; i < jobs; ++i) {
            service_.check();
            tape_guard(group, context);
            life().select(recipe);
            const CoordinateRef target = life().tape_target("register", &recipe);
            InputOptions options;
            options.guard = [this, group, context] {
                tape_guard(group, context);
                return true;
            };
            const bool first = attempted == 0;
            options.before_send = [&, first] {
                selection_owner_.reset();
                if (!first) return;
                registration_before_ = before;
                if (before_send) before_send();
                if (storage) {
                    armed = std::make_pair(confirmation, confirmation->arm(recipe));
                    registration_storage_tail_ = {{"recipe", recipe.id_text()},
                                                  {"group", group},
                                                  {"before_named", named(before, name)},
                                                  {"confirm_attempted", false}};
                    if (registration_tail_update) registration_tail_update(registration_storage_tail_);
                }
            };
            if (!service_.processing_input("click", target, options)) break;
            ++attempted;
            recovery_opened(group, ProcessingView::local);
        }
        if (attempted > 0) service_.coordinate_step();
    }
    if (storage && attempted > 0 && armed) {
        const auto save = [this] {
            if (registration_tail_update) registration_tail_update(registration_storage_tail_);
        };
        confirm_storage_registration(recipe, registration_storage_tail_, save, armed);
    }
    const json after = attempted > 0 ? works(group) : before;
    if (storage && attempted > 0) {
        json receipt{{"storage_confirmation", registration_storage_tail_}};
        settle_registration_tail(recipe, receipt, [this, &receipt] {
            registration_storage_tail_ = receipt.value("storage_confirmation", json(nullptr));
            if (registration_tail_update) registration_tail_update(registration_storage_tail_);
        }, after);
    }
    Registration result{before, after, 0, attempted};
    const WorkCounts was = work_counts(before), now = work_counts(after);
    for (const auto& [pair, n] : now) {
        if (pair.second != name) continue;
        const auto it = was.find(pair);
        result.registered += std::max(0, n - (it == was.end() ? 0 : it->second));
    }
    return result;
}

json MultiProcessingPort::settle_registration_tail(const ProcessingRecipe& recipe, json& receipt,
                                                   const std::function<void()>& save, const std::optional<json>& rows) {
    json tail = receipt.value("storage_confirmation", json(nullptr));
    if (!tail.is_object()) return rows ? *rows : json::array();
    const ProcessingRecipe row = recipe_row(recipe);
    if (tail.value("recipe", "") != row.id_text() || tail.value("group", "") != row.group_text()) {
        throw MiniError(MSG_STORAGE_TAIL_OTHER);
    }
    const json current = rows ? *rows : works(row.group_text());
    work_counts(current);
    if (named(current, work_name(row)) > tail.value("before_named", 0)) {
        receipt.erase("storage_confirmation");
        if (save) save();
        storage_key_.reset();
        storage_confirmation_.reset();
        storage_owner_.reset();
        return current;
    }
    const bool sent = confirm_storage_registration(row, tail, [&] {
        receipt["storage_confirmation"] = tail;
        if (save) save();
    }, std::nullopt);
    throw ProcessingReceiptUncertain(std::string(sent ? MSG_STORAGE_SENT_RECHECK : MSG_STORAGE_WINDOW_RECHECK));
}

bool MultiProcessingPort::confirm_storage_registration(
    const ProcessingRecipe& recipe, json& tail, const std::function<void()>& save,
    std::optional<std::pair<std::shared_ptr<SourceStorageConfirmation>, std::shared_ptr<StorageRegistration>>> armed) {
    group_ = recipe.group_text();
    recipe_ = recipe;
    keep_life_in_step();
    const std::tuple<std::string, std::string, int> key{tail.value("recipe", ""), tail.value("group", ""),
                                                        tail.value("before_named", 0)};
    if (armed) {
        storage_confirmation_ = armed->first;
        storage_owner_ = armed->second;
    } else if (!(storage_key_ == key && storage_confirmation_ && storage_owner_)) {
        storage_confirmation_ = std::make_shared<SourceStorageConfirmation>(service_, this);
        storage_owner_ = storage_confirmation_->arm(recipe, true);
    }
    storage_key_ = key;
    return storage_confirmation_->confirm_if_visible(storage_owner_, [&] {
        tail["confirm_attempted"] = true;
        if (save) save();
    }, false);
}

// ---- collection ----

MultiProcessingPort::Collection MultiProcessingPort::collect(const std::string& group, const json& rows,
                                                             const BeforeSend& before_send, bool allow_partial) {
    settle_collection_tail();
    if (group_ != group || !recipe_) throw MiniError(MSG_COLLECT_VISIT_FIRST);
    work_counts(rows);
    const auto collectable = [&](const json& list) {
        if (list.empty()) return false;
        const auto done = [](const json& r) { return r.value("IsCompleted", false); };
        return allow_partial ? std::any_of(list.begin(), list.end(), done) : std::all_of(list.begin(), list.end(), done);
    };
    json before = rows;
    if (!collectable(before)) return Collection{before, before, 0, 0, std::nullopt};
    if (!local_owned(group)) {
        visit(*recipe_);
        before = works(group);
        if (!collectable(before)) return Collection{before, before, 0, 0, std::nullopt};
    }
    if (static_cast<int>(before.size()) > facility_capacity(group)) {
        forget_level(group);
        throw ProcessingViewUncertain(MSG_COLLECT_ROWS);
    }
    const QueueContext context = queue_context();
    const CoordinateRef collect_all = life().tape_target("collect");
    const auto guard = [this, group, context] {
        tape_guard(group, context);
        return true;
    };
    bool sent = false;
    bool confirmed = false;
    {
        const AutomationService::CoordinateSequence sequence = service_.coordinate_sequence();
        InputOptions options;
        options.guard = guard;
        options.before_send = [&] {
            collection_before_ = before;
            if (before_send) before_send();
            recovery_opened(group, ProcessingView::slot_detail);
        };
        sent = service_.processing_input("click", collect_all, options);
        if (sent) {
            const base::Seconds settle = rule_seconds("processing.collect.confirm_interval_seconds", 1.5);
            if (const std::optional<base::MonoTime> pressed = service_.last_paced_press()) {
                const base::MonoTime due = *pressed + base::duration_of(settle);
                const base::MonoTime now = service_.clock().monotonic_now();
                if (due > now) service_.sleep(std::chrono::duration_cast<base::Seconds>(due - now));
            } else {
                service_.sleep(settle);
            }
            const CoordinateRef result = life().tape_target("result_confirm");
            InputOptions confirm;
            confirm.guard = guard;
            confirm.skip_if_guard_fails = true;
            if (!service_.processing_input("click", result, confirm)) {
                throw ProcessingViewUncertain(MSG_RESULT_CONFIRM_DEFERRED);
            }
            confirmed = true;
            service_.coordinate_step();
            recovery_opened(group, ProcessingView::local);
        }
    }
    const json after = works(group);
    int removed = 0;
    if (sent) {
        const WorkCounts was = work_counts(before), now = work_counts(after);
        for (const auto& [pair, n] : was) {
            const auto it = now.find(pair);
            removed += std::max(0, n - (it == now.end() ? 0 : it->second));
        }
    }
    if (removed > 0) remember_collected_result(*recipe_);
    return Collection{before, after, removed, sent ? 1 : 0, confirmed};
}

// ---- recovery ----

ProcessingView MultiProcessingPort::recover(const std::string& group, std::optional<base::Seconds> timeout,
                                            bool owned_receipt) {
    std::optional<ProcessingRecipe> target;
    if (recipe_ && recipe_->group_text() == group) target = recipe_row(*recipe_);
    queue_.reset();
    local_owner_.reset();
    surface_.reset();
    selection_owner_.reset();
    const bool may_close = owned_view_ || owned_receipt;
    base::Clock& clock = service_.clock();
    std::optional<base::MonoTime> deadline;
    if (timeout) deadline = clock.monotonic_now() + base::duration_of(*timeout);
    const base::Seconds poll = rule_seconds("processing.recovery.poll_interval", 1.0);
    while (!deadline || clock.monotonic_now() < *deadline) {
        service_.check();
        if (!window_in_front()) {
            wait_route_input_idle(service_);
            if (GameWindow* window = service_.game_window()) window->ensure_foreground(true, false);
        }
        const SurfaceContext context = surface_context();
        const GameFrame frame = life().image();
        if (fullscreen_popup::recover_fullscreen_popup(service_, &frame)) {
            if (timeout) deadline = clock.monotonic_now() + base::duration_of(*timeout);
            continue;
        }
        if (confirm_travel(group, frame)) {
            service_.sleep(poll);
            continue;
        }
        const std::optional<bool> moving = travelling(group);
        if (moving.value_or(false)) {
            press_travel_wings(context);
            service_.sleep(poll);
            continue;
        }
        const ProcessingView now = state(group, &frame);
        if (!moving && (now == ProcessingView::field || now == ProcessingView::unknown ||
                        now == ProcessingView::remote || now == ProcessingView::facilities)) {
            service_.sleep(poll);
            continue;
        }
        if (const json record = collection_cleanup();
            record.is_object() && (now == ProcessingView::reward || now == ProcessingView::local ||
                                   now == ProcessingView::local_detail || now == ProcessingView::field)) {
            const ProcessingRecipe row = recipe_row(cleanup_recipe(record));
            return close_collection(row.group_text(), row, now);
        }
        latch_->observe(now, clock.monotonic_now());
        if (now == ProcessingView::local || now == ProcessingView::remote || now == ProcessingView::facilities) {
            owned_view_ = true;
            group_ = group;
            if (target) {
                recipe_ = *target;
            } else {
                recipe_.reset();
            }
            travel_group_.reset();
            keep_life_in_step();
            recovery_opened(group, now);
            report(group_title(group) + std::string(MSG_RECOVERY_LIST));
            return now;
        }
        if (now == ProcessingView::field) {
            owned_view_ = true;
            recovery_opened(group, now);
            group_.reset();
            recipe_.reset();
            travel_group_.reset();
            keep_life_in_step();
            report(std::string(MSG_RECOVERY_FIELD));
            return now;
        }
        if (may_close && latch_->available(group, now, clock.monotonic_now(), true) &&
            close_once_with(group, now, true, context)) {
            report(std::string(MSG_RECOVERY_CLOSED));
        }
        service_.sleep(poll);
    }
    throw ProcessingViewUncertain(MSG_RECOVERY_LIMIT);
}

}  // namespace mini_torvek::life
