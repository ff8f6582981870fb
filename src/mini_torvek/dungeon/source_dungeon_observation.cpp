#include "mini_torvek/dungeon/source_dungeon_observation.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "base/json_access.hpp"
#include "mini_torvek/coords/prepared_route_geometry.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/core/rule_snapshot.hpp"
#include "mini_torvek/observe/dungeon_routes.hpp"
#include "mini_torvek/window/common_observation.hpp"

namespace mini_torvek::dungeon {

using nlohmann::json;

namespace {

using Records = std::vector<std::pair<std::string, PreparedRecord>>;

std::optional<NormalizedRegion> json_roi(const json* v) {
    if (!v || !v->is_array() || v->size() != 4) return std::nullopt;
    NormalizedRegion r{};
    for (std::size_t i = 0; i < 4; ++i) {
        if (!base::is_finite_number((*v)[i])) return std::nullopt;
        r[i] = (*v)[i].get<double>();
    }
    return r;
}

std::string purpose_of(const PreparedRecord& record) {
    const json* p = base::find_member(record.metadata(), "ocr_purpose");
    return p && p->is_string() ? p->get<std::string>() : "";
}

// Strictly overlapping on both axes.
bool overlaps(const NormalizedRegion& a, const NormalizedRegion& b) {
    return a[0] < b[2] && b[0] < a[2] && a[1] < b[3] && b[1] < a[3];
}

bool holds(const NormalizedRegion& r, Point p) { return r[0] <= p.x && p.x <= r[2] && r[1] <= p.y && p.y <= r[3]; }

bool contains_text(const std::string& haystack, std::string_view needle) {
    return haystack.find(norm(needle)) != std::string::npos;
}

Palette joined(const Palette& a, const Palette& b) {
    Palette out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

double median(std::vector<int>& values) {
    if (values.empty()) return 0;
    const std::size_t mid = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid), values.end());
    const double upper = values[mid];
    if (values.size() % 2) return upper;
    const double lower = *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid));
    return (lower + upper) / 2;
}

// The toggle thresholds, read once per reading.
struct ToggleRules {
    double thumb_min, thumb_spread, green_min, green_red_ratio, green_blue_ratio, gray_low, gray_high, gray_spread,
        thumb_fraction, track_fraction, on_fraction, thumb_right, thumb_left, contrast;

    explicit ToggleRules(const RuleSnapshot& rules) {
        const auto n = [&](const char* key, double fallback) {
            return execution_rules::number(rules, std::string("dungeon.toggle.") + key, fallback);
        };
        thumb_min = n("thumb_min", 130);
        thumb_spread = n("thumb_spread", 45);
        green_min = n("green_min", 90);
        green_red_ratio = n("green_red_ratio", 1.22);
        green_blue_ratio = n("green_blue_ratio", 1.05);
        gray_spread = n("gray_spread", 30);
        thumb_fraction = n("thumb_fraction", 0.06);
        track_fraction = n("track_fraction", 0.2);
        on_fraction = n("on_fraction", 0.3);
        thumb_right = n("thumb_right", 0.55);
        thumb_left = n("thumb_left", 0.45);
        contrast = n("contrast", 35);
        const json range = execution_rules::value(rules, "dungeon.toggle.gray_range", json::array({45, 170}));
        const bool ok = range.is_array() && range.size() == 2 && base::is_finite_number(range[0]) &&
                        base::is_finite_number(range[1]);
        gray_low = ok ? range[0].get<double>() : 45;
        gray_high = ok ? range[1].get<double>() : 170;
    }
};

// The toggle state one crop shows: true on, false off, nothing undecided.
std::optional<bool> toggle_state(const GameFrame& frame, const NormalizedRegion& crop, const ToggleRules& t) {
    const int w = frame.width(), h = frame.height();
    const auto px = [](double f, int size) {
        return static_cast<int>(std::clamp(std::nearbyint(f * size), 0.0, static_cast<double>(size)));
    };
    const int x0 = px(crop[0], w), y0 = px(crop[1], h), x1 = px(crop[2], w), y1 = px(crop[3], h);
    if (x1 <= x0 || y1 <= y0) return std::nullopt;
    const int cw = x1 - x0;
    const double total = static_cast<double>(cw) * (y1 - y0);
    const cv::Mat& image = frame.image();
    std::vector<int> thumb_values;
    double thumb_columns = 0;
    int green = 0, grey = 0;
    for (int y = y0; y < y1; ++y) {
        const cv::Vec3b* row = image.ptr<cv::Vec3b>(y);
        for (int x = x0; x < x1; ++x) {
            const int r = row[x][0], g = row[x][1], b = row[x][2];
            const int lo = std::min({r, g, b}), hi = std::max({r, g, b});
            const double mean = (r + g + b) / 3.0;
            if (lo > t.thumb_min && hi - lo < t.thumb_spread) {
                thumb_values.push_back(hi);
                thumb_columns += x - x0;
            }
            if (g > t.green_min && g > r * t.green_red_ratio && g > b * t.green_blue_ratio) ++green;
            if (hi - lo < t.gray_spread && t.gray_low < mean && mean < t.gray_high) ++grey;
        }
    }
    if (thumb_values.size() < t.thumb_fraction * total) return std::nullopt;
    if (green < t.track_fraction * total && grey < t.track_fraction * total) return std::nullopt;
    const bool on = green > t.on_fraction * total;
    const double mean_column = thumb_columns / static_cast<double>(thumb_values.size());
    if (on ? !(mean_column > t.thumb_right * cw) : !(mean_column < t.thumb_left * cw)) return std::nullopt;
    // The thumb must stand out against the half it is not on.
    const int split = cw / 2;
    std::vector<int> opposite;
    for (int y = y0; y < y1; ++y) {
        const cv::Vec3b* row = image.ptr<cv::Vec3b>(y);
        for (int x = on ? x0 : x0 + split; x < (on ? x0 + split : x1); ++x) {
            opposite.push_back(std::max({row[x][0], row[x][1], row[x][2]}));
        }
    }
    if (median(thumb_values) - median(opposite) < t.contrast) return std::nullopt;
    return on;
}

}  // namespace

PreparedDungeonObserver::PreparedDungeonObserver(DungeonObserverOwner& owner)
    : AdaptiveDungeon(owner.service()), owner_(owner) {
    module = owner.module();
}

PreparedDungeonObserver::~PreparedDungeonObserver() = default;

json PreparedDungeonObserver::scene_state(const std::string& scene) {
    if (scene == "abyss.entry") {
        const auto party = owner_.selected_party();
        return {{"selected_party", party ? json(*party) : json()},
                {"play_mode_visible", true},
                {"entry_button_visible", true},
                {"left_button_visible", true},
                {"chance_meeting_active", true},
                {"has_unique_rewards", owner_.abyss_has_unique_rewards()}};
    }
    if (scene == "goddess.entry") return owner_.prepared_state(scene, json::object());
    const auto module_value = [&] { return module ? json(*module) : json(); };
    if (scene == "goddess.list") {
        json state{{"module", module_value()}};
        const json extra = owner_.goddess_list_parameters(nullptr);
        if (extra.is_object()) {
            for (const auto& [key, value] : extra.items()) state[key] = value;
        }
        return state;
    }
    if (scene == "goddess.warning") return {{"module", module_value()}};
    if (scene == "vanguard.entry") {
        return {{"entry_button_visible", true}, {"left_button_visible", true}, {"matching_active", true}};
    }
    return json::object();
}

const Records& PreparedDungeonObserver::bundle(std::optional<std::string> scene) {
    const std::string name = scene.value_or(owner_.ocr_scene());
    return owner_.prepared_bundle(name, scene_state(name));
}

std::vector<NormalizedRegion> PreparedDungeonObserver::purpose_rois(const Records& records, std::string_view purpose,
                                                                    bool widened) {
    std::vector<NormalizedRegion> found;
    for (const auto& [role, record] : records) {
        if (!record.visible() || purpose_of(record) != purpose) continue;
        std::optional<NormalizedRegion> roi;
        if (widened) roi = json_roi(base::find_member(record.metadata(), "normalized_recovery_roi"));
        if (!roi) roi = json_roi(base::find_member(record.metadata(), "normalized_roi"));
        if (roi && std::find(found.begin(), found.end(), *roi) == found.end()) found.push_back(*roi);
    }
    // A crop inside another is read with it.
    std::vector<NormalizedRegion> out;
    for (const NormalizedRegion& crop : found) {
        const bool nested = std::any_of(found.begin(), found.end(), [&](const NormalizedRegion& other) {
            return other != crop && inside(crop, other);
        });
        if (!nested) out.push_back(crop);
    }
    return out;
}

std::vector<NormalizedRegion> PreparedDungeonObserver::rois(std::string_view purpose, std::optional<std::string> scene) {
    const std::string name = scene.value_or(owner_.ocr_scene());
    std::vector<NormalizedRegion> out = purpose_rois(bundle(name), purpose, recovery_crops && purpose != "toggle");
    if (out.empty()) {
        throw CoordinatePreparationRequired(std::string(MSG_NO_DUNGEON_CROP) + name + "/" + std::string(purpose));
    }
    return out;
}

std::vector<TextBox> PreparedDungeonObserver::crop_rows(const RuleSnapshot& rules, const GameFrame& frame,
                                                        const NormalizedRegion& crop) {
    if (frame_serial_ != frame.serial() || rules_digest_ != rules.digest()) {
        crop_cache_.clear();
        frame_serial_ = frame.serial();
        rules_digest_ = rules.digest();
    }
    auto it = crop_cache_.find(crop);
    if (it == crop_cache_.end()) {
        ++crop_reads_;
        it = crop_cache_.emplace(crop, adaptive_ui::read_rows(rules, ocr(), frame, crop)).first;
    }
    return it->second;
}

std::vector<TextBox> PreparedDungeonObserver::read(const RuleSnapshot& rules, const GameFrame& frame,
                                                   const std::vector<std::string>& purposes,
                                                   std::optional<std::string> scene) {
    const double minimum = execution_rules::number(rules, "dungeon.observation.ocr_score", 0.5);
    std::vector<TextBox> collected;
    for (const std::string& purpose : purposes) {
        for (const NormalizedRegion& crop : rois(purpose, scene)) {
            for (const TextBox& row : crop_rows(rules, frame, crop)) {
                if (row.score < minimum) continue;
                const std::string key = norm(row.text);
                const bool seen = std::any_of(collected.begin(), collected.end(), [&](const TextBox& kept) {
                    return norm(kept.text) == key && overlaps(kept.region, row.region);
                });
                if (!seen) collected.push_back(row);
            }
        }
    }
    return collected;
}

std::vector<TextBox> PreparedDungeonObserver::rows(const RuleSnapshot& rules, const GameFrame& frame,
                                                   const NormalizedRegion& region) {
    static const std::pair<const char*, const char*> BANDS[] = {{"TITLE", "title"},     {"HEADER", "header"},
                                                                {"FOOTER", "footer"},   {"OPTIONS", "options"},
                                                                {"GRAPH", "graph"},     {"MENU", "menu"},
                                                                {"WARNING", "warning"}};
    for (const auto& [name, purpose] : BANDS) {
        if (band(rules, name, frame) != region) continue;
        if (std::string_view(name) == "WARNING") return read(rules, frame, {purpose}, "goddess.warning");
        if (std::string_view(name) == "HEADER" && module == "vanguard") return read(rules, frame, {"title"});
        return read(rules, frame, {purpose});
    }
    // Any other region: the crops that overlap it, rows centred inside it.
    std::vector<std::string> purposes;
    const Records& records = bundle();
    for (const auto& [role, record] : records) {
        const std::string purpose = purpose_of(record);
        if (!record.visible() || purpose.empty() ||
            std::find(purposes.begin(), purposes.end(), purpose) != purposes.end()) {
            continue;
        }
        const auto crops = purpose_rois(records, purpose, recovery_crops && purpose != "toggle");
        if (std::any_of(crops.begin(), crops.end(), [&](const NormalizedRegion& c) { return overlaps(c, region); })) {
            purposes.push_back(purpose);
        }
    }
    std::vector<TextBox> out;
    for (const TextBox& row : read(rules, frame, purposes)) {
        if (holds(region, center(row.region))) out.push_back(row);
    }
    return out;
}

std::optional<ObservedTarget> PreparedDungeonObserver::exact(const RuleSnapshot& rules, const GameFrame& frame,
                                                             const std::vector<std::string>& labels,
                                                             const NormalizedRegion& region, const std::string& role) {
    std::set<std::string> requested;
    for (const std::string& label : labels) requested.insert(norm(label));
    std::vector<std::string> list = labels;
    const json configured = execution_rules::value(rules, "dungeon.labels." + role, json());
    if (configured.is_array()) {
        list.clear();
        for (const json& item : configured) {
            if (item.is_string()) list.push_back(item.get<std::string>());
        }
    }
    const json aliases = execution_rules::value(rules, "dungeon.labels.aliases", json::array());
    std::vector<std::string> widened = list;
    if (aliases.is_array()) {
        for (const json& pair : aliases) {
            if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string()) continue;
            if (std::find(list.begin(), list.end(), pair[0].get<std::string>()) == list.end()) continue;
            const json alternatives = pair[1].is_array() ? pair[1] : json::array({pair[1]});
            for (const json& alt : alternatives) {
                if (alt.is_string()) widened.push_back(alt.get<std::string>());
            }
        }
    }
    std::set<std::string> expected;
    for (const std::string& label : widened) expected.insert(norm(label));

    std::vector<TextBox> searched;
    const auto is_band = [&](const char* name) { return band(rules, name, frame) == region; };
    if (role == "entry.match.label" || requested == std::set<std::string>{norm("우연한만남")}) {
        searched = read(rules, frame, {"matching"});
    } else if (role == "abyss.list.title") {
        searched = read(rules, frame, {"title"}, "abyss.list");
    } else if (role == "abyss.list.card") {
        searched = read(rules, frame, {"cards"}, "abyss.list");
    } else if (requested == std::set<std::string>{norm("뱅가드")}) {
        searched = read(rules, frame, {"header"}, "vanguard.tab");
    } else if (is_band("TAB_HEADER") || is_band("PARTY_HEADER") || is_band("MODE_HEADER")) {
        searched = read(rules, frame, {"header"});
    } else {
        searched = rows(rules, frame, region);
    }
    const TextBox* match = nullptr;
    int matches = 0;
    for (const TextBox& row : searched) {
        if (expected.count(norm(row.text))) {
            match = &row;
            ++matches;
        }
    }
    if (matches != 1) return std::nullopt;
    const adaptive_ui::FrameProvenance p = adaptive_ui::image_observation(frame);
    return ObservedTarget(match->region, adaptive_ui::frame_size(frame), role, p.time, p.generation);
}

bool PreparedDungeonObserver::abyss_list(const RuleSnapshot& rules, const GameFrame& frame) {
    const NormalizedRegion title = band(rules, "TITLE", frame);
    if (!exact(rules, frame, {"어비스"}, title, "abyss.list.title")) return false;
    for (const char* card : {"허상의 정박지", "광기의 동굴", "흩어진 물길"}) {
        if (exact(rules, frame, {card}, title, "abyss.list.card")) return true;
    }
    return false;
}

std::optional<std::string> PreparedDungeonObserver::abyss_start(const RuleSnapshot& rules, const GameFrame& frame) {
    if (abyss_list(rules, frame)) return "list";
    // Unlike the band reader, a visible HUD does not veto the list.
    if (common_observation::common_field_ready(service(), rules, frame)) return "field";
    return std::nullopt;
}

std::vector<OptionCapsule> PreparedDungeonObserver::option_capsules(const RuleSnapshot& rules, const GameFrame& frame,
                                                                    bool disabled) {
    const Palette& colours = disabled ? DISABLED : module == "deep" ? DEEP : PURPLE;
    const std::vector<TextBox> captions = read(rules, frame, {"options"});
    std::vector<OptionCapsule> out;
    for (const NormalizedRegion& crop : rois("options")) {
        for (const NormalizedRegion& box : components(frame, crop, colours, {.gray = disabled})) {
            if (std::any_of(out.begin(), out.end(), [&](const OptionCapsule& c) { return c.region == box; })) continue;
            OptionCapsule capsule{box, std::nullopt};
            int count = 0;
            for (const TextBox& row : captions) {
                if (holds(box, center(row.region))) {
                    capsule.caption = row.text;
                    ++count;
                }
            }
            if (count != 1) capsule.caption.reset();
            out.push_back(capsule);
        }
    }
    return out;
}

std::optional<ObservedTarget> PreparedDungeonObserver::free_warning(const RuleSnapshot& rules, const GameFrame& frame) {
    const std::string previous = owner_.ocr_scene();
    owner_.set_ocr_scene("goddess.warning");
    struct Restore {
        DungeonObserverOwner& owner;
        const std::string& scene;
        ~Restore() { owner.set_ocr_scene(scene); }
    } restore{owner_, previous};
    const NormalizedRegion warning = band(rules, "WARNING", frame);
    const std::vector<TextBox> warning_rows = rows(rules, frame, warning);
    std::string all;
    for (const TextBox& row : warning_rows) all += norm(row.text);
    if (!contains_text(all, "던전에입장하시겠습니까") || !contains_text(all, "수락한도전이없으면") ||
        !contains_text(all, "전리품만")) {
        return std::nullopt;
    }
    std::vector<NormalizedRegion> found;
    for (const TextBox& confirm : warning_rows) {
        const std::string key = norm(confirm.text);
        if (key != norm("입장하기") && key != "space" + norm("입장하기")) continue;
        const bool cancel_beside = std::any_of(warning_rows.begin(), warning_rows.end(), [&](const TextBox& other) {
            const std::string k = norm(other.text);
            return (k == norm("취소") || k == "esc" + norm("취소")) &&
                   std::abs(center(other.region).y - center(confirm.region).y) <= 0.035;
        });
        if (!cancel_beside) continue;
        const auto backing = capsule(frame, confirm.region, {}, {.green = true});
        if (backing && std::find(found.begin(), found.end(), *backing) == found.end()) found.push_back(*backing);
    }
    if (found.size() != 1) return std::nullopt;
    return interior(found.front(), adaptive_ui::frame_size(frame), "entry.free_confirm", &frame);
}

std::optional<NormalizedRegion> PreparedDungeonObserver::control_roi(std::string_view role) {
    const PreparedRecord* record = find_prepared_role(bundle(), role);
    if (!record || !record->visible()) return std::nullopt;
    return json_roi(base::find_member(record->metadata(), "normalized_roi"));
}

std::optional<EntryOption> PreparedDungeonObserver::option(const RuleSnapshot& rules, const GameFrame& frame,
                                                           bool double_option) {
    if (module != "dungeon" && module != "deep") return std::nullopt;
    if (double_option && module != "dungeon") return std::nullopt;
    const std::string role = double_option ? "dungeon.entry.double_loot" : "dungeon.mission.accept";
    const auto crop = control_roi(role);
    if (!crop) return std::nullopt;
    const auto state = dungeon_routes::entry_option_state(rules, frame, *crop, *module);
    if (!state) return std::nullopt;
    return EntryOption{interior(*crop, adaptive_ui::frame_size(frame), role, &frame), *state == "selected",
                       *state == "disabled"};
}

std::optional<std::vector<NormalizedRegion>> PreparedDungeonObserver::footer_layout(const RuleSnapshot&,
                                                                                    const GameFrame& frame) {
    std::vector<Point> centres;
    const double w = frame.width(), h = frame.height();
    for (const auto& [role, record] : bundle()) {
        if (!record.visible()) continue;
        if (!role.ends_with(".confirm") && !role.ends_with(".left") && !role.ends_with(".party_search")) continue;
        const Rect& r = record.rect();
        centres.push_back({(r.left() + r.width() / 2) / w, (r.top() + r.height() / 2) / h});
    }
    std::vector<NormalizedRegion> bodies;
    for (const NormalizedRegion& crop : rois("footer")) {
        for (const NormalizedRegion& box :
             components(frame, crop, joined(PURPLE, DEEP), {.green = true, .gradient = true})) {
            const bool centred = std::any_of(centres.begin(), centres.end(), [&](Point p) { return holds(box, p); });
            if (centred && std::find(bodies.begin(), bodies.end(), box) == bodies.end()) bodies.push_back(box);
        }
    }
    if (bodies.empty() || bodies.size() > 2) return std::nullopt;
    if (bodies.size() == 2 && !(std::max(bodies[0][1], bodies[1][1]) < std::min(bodies[0][3], bodies[1][3]))) {
        return std::nullopt;
    }
    std::sort(bodies.begin(), bodies.end(), [](const auto& a, const auto& b) { return a[0] < b[0]; });
    return bodies;
}

bool PreparedDungeonObserver::entry_context(const RuleSnapshot& rules, const GameFrame& frame) {
    const auto& owned_scope = service().dungeon().admission_owned_scope;
    const bool owned =
        owner_.owns_entry_context() || (owned_scope && *owned_scope == result_reveal_scope(service()));
    if (owned && footer_layout(rules, frame)) {
        if (module == "dungeon" || module == "deep") {
            return option(rules, frame, false) || option(rules, frame, true) || matching(rules, frame);
        }
        return matching(rules, frame).has_value();
    }
    return AdaptiveDungeon::entry_context(rules, frame);
}

std::optional<std::string> PreparedDungeonObserver::free_double_state(const RuleSnapshot& rules,
                                                                      const GameFrame& frame) {
    if (const auto loot = option(rules, frame, true)) return loot->selected ? "on" : "off";
    const auto mission = option(rules, frame, false);
    if (mission && !mission->selected) return "not_shown";
    return std::nullopt;
}

std::optional<EntryOption> PreparedDungeonObserver::matching(const RuleSnapshot& rules, const GameFrame& frame) {
    if (module != "abyss" || owner_.ocr_scene() != "abyss.entry") return matching_rois(rules, frame, rois("toggle"));
    // The Abyss panel comes with and without the unique-reward band; exactly
    // one variant may read.
    std::optional<EntryOption> found;
    std::optional<bool> found_flag;
    int readings = 0;
    for (const bool rewards : {false, true}) {
        const json state = owner_.prepared_state(
            "abyss.entry",
            {{"left_button_visible", true}, {"chance_meeting_active", true}, {"has_unique_rewards", rewards}});
        const auto crops = purpose_rois(owner_.prepared_bundle("abyss.entry", state), "toggle", false);
        if (crops.empty()) continue;
        if (auto toggle = matching_rois(rules, frame, crops)) {
            found = std::move(toggle);
            found_flag = rewards;
            ++readings;
        }
    }
    if (readings != 1) return std::nullopt;
    owner_.set_abyss_has_unique_rewards(*found_flag);
    return found;
}

std::optional<EntryOption> PreparedDungeonObserver::matching_rois(const RuleSnapshot& rules, const GameFrame& frame,
                                                                  const std::vector<NormalizedRegion>& crops) {
    const ToggleRules thresholds(rules);
    std::optional<EntryOption> found;
    int readings = 0;
    for (const NormalizedRegion& crop : crops) {
        const auto on = toggle_state(frame, crop, thresholds);
        if (!on) continue;
        found = EntryOption{interior(crop, adaptive_ui::frame_size(frame), "entry.match", &frame), *on};
        ++readings;
    }
    if (readings != 1) return std::nullopt;
    return found;
}

std::optional<ObservedTarget> PreparedDungeonObserver::entry(const RuleSnapshot& rules, const GameFrame& frame,
                                                             bool free_entry) {
    if (!entry_context(rules, frame)) return std::nullopt;
    const std::string role = "entry." + norm("입장하기");
    if (module == "abyss" || module == "vanguard") {
        if (module == "vanguard" || owner_.selected_party() == "together") {
            const auto toggle = matching(rules, frame);
            const auto bodies = footer_layout(rules, frame);
            if (toggle && toggle->selected && bodies && bodies->size() == 1) {
                return interior(bodies->front(), adaptive_ui::frame_size(frame), role, &frame);
            }
        }
        return cta(rules, frame, "입장하기", true);
    }
    if (module != "dungeon" && module != "deep") return std::nullopt;
    const auto mission = option(rules, frame, false);
    // Free entry needs the mission off, paid entry on.
    if (!mission || mission->selected != !free_entry) return std::nullopt;
    if (module == "dungeon") {
        if (free_entry) {
            const auto state = free_double_state(rules, frame);
            if (state != "off" && state != "not_shown") return std::nullopt;
        } else {
            const auto loot = option(rules, frame, true);
            if (!loot || loot->selected != double_loot) return std::nullopt;
        }
    }
    const auto bodies = footer_layout(rules, frame);
    if (!bodies) return std::nullopt;
    return interior(bodies->back(), adaptive_ui::frame_size(frame), role, &frame);
}

}  // namespace mini_torvek::dungeon
