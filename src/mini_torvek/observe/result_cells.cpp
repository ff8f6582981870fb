#include "mini_torvek/observe/result_cells.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/text/unicode_text.hpp"

namespace mini_torvek {
namespace {

std::optional<NormalizedRegion> label_region(const PreparedRecord& record) {
    const nlohmann::json& metadata = record.metadata();
    for (const char* key : {"label_roi", "normalized_roi"}) {
        const auto it = metadata.find(key);
        if (it == metadata.end() || !it->is_array() || it->size() != 4 ||
            !std::all_of(it->begin(), it->end(), [](const nlohmann::json& v) { return v.is_number(); })) {
            continue;
        }
        return NormalizedRegion{(*it)[0].get<double>(), (*it)[1].get<double>(), (*it)[2].get<double>(),
                                (*it)[3].get<double>()};
    }
    return std::nullopt;
}

}  // namespace

std::string result_label_key(std::string_view text) { return base::without_spaces(base::nfc(text)); }

std::vector<std::string> matching_result_cells(std::string_view name, const std::vector<adaptive_ui::TextBox>& entries,
                                               const PreparedBundle& records) {
    const std::string wanted = result_label_key(name);
    std::vector<std::string> out;
    for (const auto& [role, record] : records) {
        if (!role.starts_with(RESULT_CELL_PREFIX) || !record.visible()) continue;
        const std::optional<NormalizedRegion> region = label_region(record);
        if (!region) continue;
        std::vector<const adaptive_ui::TextBox*> inside;
        bool uncertain = false;
        for (const adaptive_ui::TextBox& entry : entries) {
            const double cx = (entry.region[0] + entry.region[2]) / 2, cy = (entry.region[1] + entry.region[3]) / 2;
            if (cx < (*region)[0] || cx > (*region)[2] || cy < (*region)[1] || cy > (*region)[3]) continue;
            inside.push_back(&entry);
            if (entry.score < RESULT_LABEL_SCORE_FLOOR) uncertain = true;
        }
        if (uncertain || inside.empty()) continue;
        // Tops compared to three decimals, so fragments of one line read left to right.
        const auto top = [](const adaptive_ui::TextBox* e) { return std::round(e->region[1] * 1000); };
        std::stable_sort(inside.begin(), inside.end(), [&](const adaptive_ui::TextBox* a, const adaptive_ui::TextBox* b) {
            return top(a) != top(b) ? top(a) < top(b) : a->region[0] < b->region[0];
        });
        std::string joined;
        for (const adaptive_ui::TextBox* entry : inside) joined += entry->text;
        if (result_label_key(joined) == wanted) out.push_back(role);
    }
    return out;
}

}  // namespace mini_torvek
