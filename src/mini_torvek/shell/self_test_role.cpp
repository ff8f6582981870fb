#include "mini_torvek/shell/self_test_role.hpp"

#include <iostream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "mini_torvek/core/paths.hpp"
#include "mini_torvek/shell/engine_loader.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"

namespace mini_torvek {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

json failure_record(const std::string& error, const std::string& where) {
    return {{"ok", false}, {"error", error}, {"traceback", "self-test " + where + "\n  failed: " + error}};
}

}  // namespace

fs::path self_test_result_path() {
    const auto chosen = platform::get_env(SELF_TEST_RESULT_VARIABLE);
    if (chosen && !chosen->empty()) return fs::absolute(*chosen);
    return fs::weakly_canonical(platform::executable_path()).parent_path() / std::string(SELF_TEST_RESULT_NAME);
}

json self_test_record(const EngineModule& engine, const fs::path& install_root, const fs::path& resources,
                      const fs::path& data_root) {
    if (!engine.self_test) return failure_record(std::string(MSG_SELF_TEST_NOT_OFFERED), "engine table");
    try {
        // Running from the engine modules of an install: the packaged program.
        return engine.self_test({{"install_root", install_root.string()},
                                 {"resources", resources.string()},
                                 {"data_root", data_root.string()},
                                 {"frozen", true}});
    } catch (const std::exception& ex) {
        return failure_record(ex.what(), "engine call");
    }
}

void write_self_test_result(const fs::path& path, const json& record) {
    if (platform::is_link(path)) throw std::runtime_error(std::string(MSG_SELF_TEST_RESULT_LINKED) + path_text(path));
    base::write_file_atomic(path, record.dump(2, ' ', false) + "\n");
}

int self_test_main() {
    const fs::path result = self_test_result_path();
    json record;
    try {
        EngineLoadOptions load;
        load.install_root = install_dir();
        load.resources = resource_dir();
        const EngineModule& engine = load_engine(load);
        record = self_test_record(engine, load.install_root, load.resources, data_dir());
    } catch (const std::exception& ex) {
        record = failure_record(ex.what(), "launcher");
    }
    try {
        write_self_test_result(result, record);
    } catch (const std::exception& ex) {
        std::cerr << "torvek-app: " << ex.what() << std::endl;
        return 1;
    }
    return record.value("ok", false) == true ? 0 : 1;
}

}  // namespace mini_torvek
