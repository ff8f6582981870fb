#include "mini_torvek/life/run_store.hpp"

#include <nlohmann/json.hpp>

#include "mini_torvek/store/store.hpp"

namespace mini_torvek::life {

nlohmann::json StoreRunStore::begin_run(const std::string& kind, const std::string& signature,
                                        const nlohmann::json& defaults) {
    return store_.begin_run(kind, signature, defaults);
}

void StoreRunStore::set_run(const nlohmann::json& fields) { store_.set_run(fields); }

nlohmann::json StoreRunStore::run() {
    const nlohmann::json state = store_.snapshot();
    const auto it = state.find("run");
    return it != state.end() && it->is_object() ? *it : nlohmann::json::object();
}

void StoreRunStore::log(const std::string& message) { store_.log(message); }

nlohmann::json StoreRunStore::preference(const std::vector<std::string>& keys, const nlohmann::json& fallback) {
    return store_.preference(keys, fallback);
}

}  // namespace mini_torvek::life
