#include "mini_torvek/life/processing_storage.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <opencv2/core.hpp>

#include "mini_torvek/coords/prepared_route_geometry.hpp"
#include "mini_torvek/coords/ui_route_runtime.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/core/rule_snapshot.hpp"
#include "mini_torvek/core/rule_values.hpp"
#include "mini_torvek/life/source_life.hpp"
#include "mini_torvek/observe/focused_ocr.hpp"
#include "mini_torvek/observe/processing_screens.hpp"
#include "mini_torvek/store/catalog.hpp"
#include "mini_torvek/window/automation.hpp"
#include "mini_torvek/window/game_window.hpp"
#include "mini_torvek/window/idleness.hpp"

namespace mini_torvek::life {

using nlohmann::json;
using processing_screens::ProcessingViewUncertain;

namespace {

constexpr std::array<std::string_view, 25> FORBIDDEN_TERMS{
    "구매",     "판매",     "강화",     "합성",       "뽑기",       "즉시완료", "가공취소", "제작취소", "가공을취소",
    "제작을취소", "정령",     "날개",     "은동전",     "공물",       "캐시",     "다이아",   "거래소",   "입장",
    "부활",     "보관함확장", "용량증가", "초월",       "돌파",       "분해하시", "분해할까요"};

// Confirm samples at least this share of green body.
constexpr double CONFIRM_GREEN_SHARE = 0.55;
// "보관함" and "재료" at most this many characters apart.
constexpr std::size_t TERM_DISTANCE = 100;
constexpr base::Seconds CLOSING_PAUSE{0.65};

bool storage_has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool storage_any(std::string_view text, std::initializer_list<std::string_view> parts) {
    return std::any_of(parts.begin(), parts.end(), [&](std::string_view p) { return storage_has(text, p); });
}

// Code point offsets of every occurrence of `part` in `text`.
std::vector<std::size_t> offsets(std::string_view text, std::string_view part) {
    std::vector<std::size_t> out;
    for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) {
        std::size_t points = 0;
        for (std::size_t i = 0; i < at; ++i) points += (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
        out.push_back(points);
    }
    return out;
}

std::size_t point_count(std::string_view text) {
    std::size_t n = 0;
    for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

// "보관함" and "재료" with at most TERM_DISTANCE characters between them, in
// either order.
bool terms_near(std::string_view text) {
    static const std::size_t storage_length = point_count("보관함");
    static const std::size_t material_length = point_count("재료");
    for (const std::size_t s : offsets(text, "보관함")) {
        for (const std::size_t m : offsets(text, "재료")) {
            const std::size_t gap = s < m ? m - (s + storage_length) : s - (m + material_length);
            if ((s < m ? m >= s + storage_length : s >= m + material_length) && gap <= TERM_DISTANCE) return true;
        }
    }
    return false;
}

// "보관함", optionally "의", "에있는" or "에보관된", "재료", optionally "를" or
// "을", then "사용".
bool uses_stored_materials(std::string_view text) {
    for (std::size_t at = text.find("보관함"); at != std::string_view::npos; at = text.find("보관함", at + 1)) {
        std::string_view rest = text.substr(at + std::string_view("보관함").size());
        for (const std::string_view joint : {"의", "에있는", "에보관된", ""}) {
            if (rest.substr(0, joint.size()) != joint) continue;
            std::string_view after = rest.substr(joint.size());
            if (after.substr(0, std::string_view("재료").size()) != "재료") continue;
            after.remove_prefix(std::string_view("재료").size());
            for (const std::string_view particle : {"를", "을", ""}) {
                if (after.substr(0, particle.size()) != particle) continue;
                if (after.substr(particle.size()).substr(0, std::string_view("사용").size()) == "사용") return true;
            }
        }
    }
    return false;
}

std::optional<NormalizedRegion> roi_of(const PreparedRecord& record) {
    const json& roi = record.metadata().value("normalized_roi", json());
    if (!roi.is_array() || roi.size() != 4 || !std::all_of(roi.begin(), roi.end(), [](const json& x) { return x.is_number(); })) {
        return std::nullopt;
    }
    return NormalizedRegion{roi[0].get<double>(), roi[1].get<double>(), roi[2].get<double>(), roi[3].get<double>()};
}

// Share of the sample's pixels that are green body (G > 105, G > 1.22 R,
// G > 1.05 B); 0 for an empty or malformed sample.
double green_share(const GameFrame& image, const json& bounds) {
    if (!bounds.is_array() || bounds.size() != 4) return 0;
    const cv::Mat& rgb = image.image();
    const int left = std::max(0, static_cast<int>(std::floor(bounds[0].get<double>())));
    const int top = std::max(0, static_cast<int>(std::floor(bounds[1].get<double>())));
    const int right = std::min(rgb.cols, static_cast<int>(std::ceil(bounds[2].get<double>())));
    const int bottom = std::min(rgb.rows, static_cast<int>(std::ceil(bounds[3].get<double>())));
    if (right <= left || bottom <= top) return 0;
    std::size_t green = 0;
    for (int y = top; y < bottom; ++y) {
        const auto* row = rgb.ptr<cv::Vec3b>(y);
        for (int x = left; x < right; ++x) {
            const double r = row[x][0], g = row[x][1], b = row[x][2];
            green += g > 105 && g > 1.22 * r && g > 1.05 * b;
        }
    }
    return static_cast<double>(green) / (static_cast<double>(right - left) * (bottom - top));
}

}  // namespace

bool storage_question(std::string_view text) {
    if (text.empty()) return false;
    for (const std::string_view term : FORBIDDEN_TERMS) {
        if (storage_has(text, term)) return false;
    }
    if (!terms_near(text)) return false;
    if (storage_has(text, "재료를전송하시겠습니까") && storage_has(text, "보관함에서가져옵니다")) return true;
    const bool transfer = storage_any(text, {"가져와", "가져오", "가져올", "꺼내", "꺼낼", "인출", "전송"});
    if (!transfer && !uses_stored_materials(text)) return false;
    if (!storage_any(text, {"사용", "가공", "제작", "가져올까요", "꺼낼까요"})) return false;
    return storage_any(text, {"겠습니까", "할까요", "가져올까요", "꺼낼까요", "하시겠어요", "사용합니다", "진행합니다",
                               "가져옵니다"});
}

json storage_state(const std::string& recipe_id, const std::string& facility_id) {
    return {{"facility_id", facility_id}, {"recipe_id", recipe_id}, {"owned_registration", true},
            {"storage_required", true},   {"popup_visible", true},  {"settled", true}};
}

bool storage_popup_visible(const RuleSnapshot& rules, FocusedOCR& ocr, const GameFrame& image,
                           std::pair<std::int64_t, std::int64_t> viewport, const PreparedBundle& rows) {
    if (image.width() != viewport.first || image.height() != viewport.second) return false;
    const PreparedRecord* confirm = find_prepared_role(rows, STORAGE_SCENE);
    const PreparedRecord* cancel = find_prepared_role(rows, "processing.storage.cancel");
    const PreparedRecord* body = find_prepared_role(rows, "processing.storage.body");
    for (const PreparedRecord* record : {confirm, cancel, body}) {
        if (!record || !record->visible() || !record->ocr_rect() || !roi_of(*record)) return false;
    }
    const std::string confirm_text = normalized(ocr.text(rules, image, *roi_of(*confirm)));
    if (confirm_text != "확인" && confirm_text != "space확인") return false;
    const std::string cancel_text = normalized(ocr.text(rules, image, *roi_of(*cancel)));
    if (cancel_text != "취소" && cancel_text != "esc취소") return false;
    if (!storage_question(normalized(ocr.text(rules, image, *roi_of(*body))))) return false;
    return green_share(image, confirm->metadata().value("enabled_sample_bounds", json())) >= CONFIRM_GREEN_SHARE;
}

bool storage_recipe_visible(const RuleSnapshot& rules, FocusedOCR& ocr, const GameFrame& image,
                            const PreparedBundle& observation, const Catalog& catalog, const ProcessingRecipe& recipe) {
    const PreparedRecord* band = find_prepared_role(observation, "processing.recipe.body");
    if (!band || !roi_of(*band)) return false;
    const std::vector<TextRow> rows = unique_rows(rules, ocr, image, {*roi_of(*band)},
                                                  execution_rules::number(rules, "life.ocr.minimum_confidence", 0.5));
    const std::vector<std::string> materials = recipe.material_names();
    std::vector<std::string> known;
    for (const auto& row : catalog.processing_catalog().at("recipes")) {
        for (const auto& m : row.value("materials", OrderedJson::array())) known.push_back(m.value("name", ""));
    }
    return recipe_rows_match(rows, display_name(recipe.id_text(), recipe.name_text()), materials, known);
}

// ---- the confirmation ----

namespace {

UiRouteSnapshotPtr forced_snapshot(AutomationService& service) {
    const std::shared_ptr<UiRouteRuntime> runtime = service.ui_route_runtime();
    GameWindow* window = service.game_window();
    if (!runtime || !window) throw ProcessingViewUncertain(MSG_STORAGE_NO_CONTEXT);
    UiRouteSnapshotPtr snapshot;
    try {
        snapshot = runtime->refresh(*window, true);
    } catch (const MiniError& e) {
        if (dynamic_cast<const Cancelled*>(&e) || dynamic_cast<const GameClientClosed*>(&e)) throw;
        throw ProcessingViewUncertain(MSG_STORAGE_NO_CONTEXT);
    }
    if (!snapshot || !snapshot->available || !snapshot->context) {
        throw ProcessingViewUncertain(MSG_STORAGE_NO_CONTEXT);
    }
    return snapshot;
}

std::pair<std::int64_t, std::int64_t> identity_of(const GameWindow& window) {
    return {static_cast<std::int64_t>(window.hwnd()), static_cast<std::int64_t>(window.pid())};
}

}  // namespace

std::shared_ptr<StorageRegistration> SourceStorageConfirmation::arm(const ProcessingRecipe& recipe, bool recovered) {
    service_.check();
    const UiRouteSnapshotPtr snapshot = forced_snapshot(service_);
    recipe_ = recipe;
    proof_required_ = recovered;
    auto registration = std::make_shared<StorageRegistration>();
    registration->recipe_id = recipe.id_text();
    registration->facility_id = recipe.group_text();
    registration->layout_signature = snapshot->signature;
    registration->identity = identity_of(*service_.game_window());
    registration->resume_generation = service_.input_resume_generation();
    registration_ = registration;
    return registration;
}

bool SourceStorageConfirmation::owned(const StorageRegistration& registration) {
    service_.check();
    if (flow_) {
        const std::optional<std::string> group = flow_->storage_group();
        const ProcessingRecipe* recipe = flow_->storage_recipe();
        if (!group || *group != registration.facility_id || !recipe || recipe->id_text() != registration.recipe_id ||
            recipe->group_text() != registration.facility_id) {
            return false;
        }
    }
    GameWindow* window = service_.game_window();
    if (!window || identity_of(*window) != registration.identity) return false;
    if (!window->is_foreground()) return false;
    return service_.input_resume_generation() == registration.resume_generation;
}

bool SourceStorageConfirmation::confirm_if_visible(const std::shared_ptr<StorageRegistration>& owner,
                                                   const std::function<void()>& before_send, bool pause) {
    if (!owner || owner != registration_) return false;
    service_.check();
    const UiRouteSnapshotPtr snapshot = forced_snapshot(service_);
    GameWindow* window = service_.game_window();
    if (identity_of(*window) != owner->identity) {
        throw ProcessingViewUncertain(MSG_STORAGE_WINDOW_CHANGED);
    }
    const bool reown = proof_required_ || !owned(*owner) || snapshot->signature != owner->layout_signature;
    if (!service_.ocr()) service_.set_ocr(FocusedOCR::create(service_.clock()));
    const std::shared_ptr<UiRouteRuntime> runtime = service_.ui_route_runtime();
    const PreparedBundle& rows = runtime->prepared_bundle(STORAGE_SCENE, storage_state(owner->recipe_id, owner->facility_id));
    const RuleSnapshotPtr rules = service_.rules();

    const std::int64_t generation = service_.input_resume_generation();
    const std::optional<std::uint32_t> stamp = last_input_stamp();
    const GameFrame frame = window->capture();
    if (!storage_popup_visible(*rules, *service_.ocr(), frame, {snapshot->width, snapshot->height}, rows)) return false;
    if (reown) {
        proof_required_ = true;
        const PreparedBundle& observation = runtime->prepared_bundle(OBSERVATION_SCENE, json::object());
        if (!storage_recipe_visible(*rules, *service_.ocr(), frame, observation, shared_catalog(), recipe_)) {
            throw ProcessingViewUncertain(MSG_STORAGE_REOWN);
        }
        owner->layout_signature = snapshot->signature;
        owner->resume_generation = generation;
    }

    InputOptions options;
    options.skip_if_guard_fails = true;
    options.guard = [this, owner, snapshot, stamp] {
        if (!owned(*owner)) return false;
        const UiRouteSnapshotPtr now = forced_snapshot(service_);
        if (now->signature != snapshot->signature || now->generation != snapshot->generation) {
            throw InputInterrupted(std::string(MSG_REOBSERVE) + "snapshot_changed");
        }
        const std::optional<std::uint32_t> current = last_input_stamp();
        if (!stamp || current != stamp) return false;
        return owned(*owner);
    };
    options.before_send = [owner, &before_send] {
        owner->confirm_attempted = true;
        if (before_send) before_send();
    };
    bool sent = false;
    try {
        const CoordinateRef confirm = runtime->prepared_ref(STORAGE_SCENE, STORAGE_SCENE,
                                                           storage_state(owner->recipe_id, owner->facility_id));
        sent = service_.processing_input("click", confirm, options);
    } catch (const InputInterrupted& e) {
        runtime->release_scene();
        throw ProcessingViewUncertain(std::string(MSG_STORAGE_PRESS) + e.what());
    } catch (const LayoutError& e) {
        runtime->release_scene();
        throw ProcessingViewUncertain(std::string(MSG_STORAGE_PRESS) + e.what());
    }
    if (!sent) return false;
    proof_required_ = false;
    if (pause) service_.processing_pause(CLOSING_PAUSE);
    runtime->release_scene();
    return true;
}

}  // namespace mini_torvek::life
