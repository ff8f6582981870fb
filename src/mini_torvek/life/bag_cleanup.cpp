#include "mini_torvek/life/bag_cleanup.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "mini_torvek/store/bag_cleanup_plan.hpp"

namespace mini_torvek::life {

nlohmann::json sale_stock(const nlohmann::json& rows, const std::string& name, const std::string& category,
                          std::int64_t keep) {
    nlohmann::json stock =
        normalize_cleanup({{"kind", "bag_cleanup"}, {"name", name}, {"category", category}, {"keep", keep}}).first;
    std::int64_t before = 0, locked = 0;
    for (const auto& row : material_rows(rows)) {
        if (row.value("name", "") == stock.value("name", "") && row.value("category", "") == stock.value("category", "")) {
            before = row.value("inventory", std::int64_t{0});
            locked = row.value("inventory_locked", std::int64_t{0});
        }
    }
    const std::int64_t kept = stock.value("keep", std::int64_t{0});
    stock["before_count"] = before;
    stock["locked"] = locked;
    stock["quantity"] = std::min(std::max<std::int64_t>(0, before - kept), before - locked);
    return stock;
}

}  // namespace mini_torvek::life
