// Private header: only source files and other private headers include it (it holds JSON values whole).
#pragma once
// The storage question the game may answer a processing registration with
// ("take the materials from storage?"): read by OCR only inside the crops the
// prepared pool calculated for the popup, its meaning proven by a fixed
// grammar, its Confirm pressed through the guarded processing input at most
// once per fresh observation and only while the registration that asked it
// is still the caller's. The Register press itself is never repeated here.
//
// Threads: the job's worker thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "mini_torvek/life/adaptive_life.hpp"
#include "mini_torvek/store/processing_recipe.hpp"

namespace mini_torvek {

class AutomationService;
class Catalog;
class PreparedRecord;
using PreparedBundle = std::vector<std::pair<std::string, PreparedRecord>>;

namespace life {

inline constexpr std::string_view MSG_STORAGE_NO_CONTEXT = "보관함 재료 확인창의 원본 계산 문맥 재확인 필요";
inline constexpr std::string_view MSG_STORAGE_WINDOW_CHANGED = "등록 후 게임 창이 변경되어 재료 확인을 보내지 않습니다.";
inline constexpr std::string_view MSG_STORAGE_REOWN = "등록 후 문맥 변경 · 현재 보관함 전송창의 품목·재료 재확인 필요";
inline constexpr std::string_view MSG_STORAGE_PRESS = "보관함 재료 확인 좌표/팝업 재확인 필요: ";

inline constexpr std::string_view STORAGE_SCENE = "processing.storage_confirm";

// Whether a normalised text is the storage-material question: no forbidden
// term; "보관함" and "재료" at most 100 characters apart; then either the fixed
// pair of phrases, or a transfer (or use of stored materials), a processing
// word and a question or announcement ending.
bool storage_question(std::string_view normalized_text);

// The prepared scene's state for the popup of a registration.
nlohmann::json storage_state(const std::string& recipe_id, const std::string& facility_id);

// The storage popup with a live Confirm on this frame: the frame has the
// viewport's size, the three records are visible with OCR crops, the Confirm
// and Cancel captions read as such, the body is a storage question and the
// Confirm's sample is mostly green body. `rows` are the popup's prepared
// records.
bool storage_popup_visible(const RuleSnapshot& rules, FocusedOCR& ocr, const GameFrame& image,
                           std::pair<std::int64_t, std::int64_t> viewport, const PreparedBundle& rows);

// Whether the processing detail under the popup shows exactly this recipe
// and its materials, read in the recipe body band of the observation scene.
bool storage_recipe_visible(const RuleSnapshot& rules, FocusedOCR& ocr, const GameFrame& image,
                            const PreparedBundle& observation, const Catalog& catalog, const ProcessingRecipe& recipe);

// One sent registration that may need the storage Confirm.
struct StorageRegistration {
    std::string recipe_id;
    std::string facility_id;
    std::string layout_signature;
    std::pair<std::int64_t, std::int64_t> identity{};  // window handle, process id
    std::int64_t resume_generation = 0;
    bool confirm_attempted = false;
};

// The processing flow whose registration a confirmation serves: its
// current facility and recipe prove that it still owns it.
class StorageFlow {
public:
    virtual ~StorageFlow() = default;
    virtual std::optional<std::string> storage_group() const = 0;
    // Null when the flow has no current recipe.
    virtual const ProcessingRecipe* storage_recipe() const = 0;
};

class SourceStorageConfirmation {
public:
    explicit SourceStorageConfirmation(AutomationService& service, const StorageFlow* flow = nullptr)
        : service_(service), flow_(flow) {}

    // Records the registration just sent (from the Register press's
    // before-send hook), or with `recovered` one restored from a durable
    // record, which then needs the recipe proof before any Confirm. Replaces
    // any earlier one.
    std::shared_ptr<StorageRegistration> arm(const ProcessingRecipe& recipe, bool recovered = false);
    // True when the Confirm was pressed; false for an owner that is not the
    // armed registration, a popup that is not showing, or a deferred press.
    // ProcessingViewUncertain for a changed window, missing context, failed
    // recipe proof or an interrupted press.
    bool confirm_if_visible(const std::shared_ptr<StorageRegistration>& owner,
                            const std::function<void()>& before_send = {}, bool pause = true);

    bool recipe_proof_required() const { return proof_required_; }
    const std::shared_ptr<StorageRegistration>& registration() const { return registration_; }

private:
    bool owned(const StorageRegistration& registration);

    AutomationService& service_;
    const StorageFlow* flow_;
    std::shared_ptr<StorageRegistration> registration_;
    ProcessingRecipe recipe_;
    bool proof_required_ = false;
};

}  // namespace life
}  // namespace mini_torvek
