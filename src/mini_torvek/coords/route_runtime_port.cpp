#include "mini_torvek/coords/route_runtime_port.hpp"

#include <nlohmann/json.hpp>

namespace mini_torvek {
namespace {

class UnpreparedRuntime final : public RouteRuntimePort {
public:
    bool require_prepared() const override { return true; }
    bool prepared_ready() const override { return false; }
    void validate_prepared_window(const PreparedWindowIdentity&) override { throw preparation_required(); }
    void invalidate_preparation(std::string_view reason) override {
        reason_ = reason;
        store_.invalidate();
    }
    CoordinatePreparationRequired preparation_required() const override {
        return CoordinatePreparationRequired(reason_);
    }
    CoordinateStore& coordinates() override { return store_; }
    nlohmann::json prepared_geometry_values() override { throw preparation_required(); }
    nlohmann::json prepared_hud_regions() override { return nullptr; }
    nlohmann::json prepared_geometry(std::string_view) const override { throw preparation_required(); }
    bool apply_external_rules(RuleGameWindow&, const RuleSnapshotPtr&, bool) override { throw preparation_required(); }
    std::shared_ptr<const CalculatedTarget> resolve_input(const CoordinateRef&, RouteWindow&) override {
        throw preparation_required();
    }
    std::vector<NormalizedRegion> quit_regions() override { throw preparation_required(); }

private:
    std::string reason_{MSG_PREPARE_FIRST};
    CoordinateStore store_;
};

}  // namespace

std::shared_ptr<RouteRuntimePort> unprepared_route_runtime() { return std::make_shared<UnpreparedRuntime>(); }

}  // namespace mini_torvek
