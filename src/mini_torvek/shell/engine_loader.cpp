#include "mini_torvek/shell/engine_loader.hpp"

#include <cstddef>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "mini_torvek/core/engine_abi.h"
#include "mini_torvek/core/engine_export.hpp"
#include "mini_torvek/core/paths.hpp"
#include "mini_torvek/shell/engine_payload.hpp"
#include "mini_torvek/shell/engine_protocol.hpp"
#include "mini_torvek/shell/native_module.hpp"
#include "mini_torvek/shell/update_format.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/shared_library.hpp"

namespace mini_torvek {
namespace fs = std::filesystem;
using nlohmann::json;
namespace uf = update_format;

namespace {

// The table members up to and including `name`: what every module carries.
constexpr std::size_t TABLE_HEAD = offsetof(torvek_engine_table, describe);
// The members every controller module carries; later members are read only
// when the module's table covers them.
constexpr std::size_t CONTROLLER_TABLE = offsetof(torvek_engine_table, self_test);
constexpr std::size_t WITH_SELF_TEST = CONTROLLER_TABLE + sizeof(torvek_engine_table::self_test);

[[noreturn]] void refuse_module(std::string_view message, const std::string& detail) {
    throw std::runtime_error(std::string(message) + detail);
}

// Takes a text the module answered, hands it back, and answers its
// "result" or throws its "error".
json take(const torvek_engine_table& table, char* text) {
    if (!text) throw std::runtime_error("engine module answered nothing");
    json answer;
    try {
        answer = base::parse_strict(text);
    } catch (...) {
        table.free_text(text);
        throw;
    }
    table.free_text(text);
    if (answer.contains("error")) {
        throw std::runtime_error(answer["error"].is_string() ? answer["error"].get<std::string>() : answer["error"].dump());
    }
    return answer.contains("result") ? std::move(answer["result"]) : json();
}

// The same for an answer whose result goes on as text: a module writes
// {"result":<value>} with the value in ENGINE_TEXT_STYLE, so that value's
// text is taken as it is; any other answer is read and written again.
// The result's text where the module wrote it, held until the caller is done.
EngineText take_text(const torvek_engine_table& table, char* text) {
    if (!text) throw std::runtime_error("engine module answered nothing");
    constexpr std::string_view head = "{\"result\":";
    const std::string_view whole(text);
    if (whole.size() > head.size() && whole.starts_with(head) && whole.back() == '}') {
        return {whole.substr(head.size(), whole.size() - head.size() - 1), std::shared_ptr<const void>(text, table.free_text)};
    }
    auto written = std::make_shared<const std::string>(encode(take(table, text)));
    return {*written, written};
}

// The payload as the module reads it; an empty object goes as no text.
// Written by the pipe's own writer (a page request may carry megabytes); a
// value that writer refuses goes as a plain dump, as it always did.
std::string payload_text(const json& payload) {
    if (payload.is_object() && payload.empty()) return {};
    try {
        return base::dump_canonical(payload, ENGINE_TEXT_STYLE);
    } catch (const base::JsonError&) {
        return payload.dump();
    }
}

// Runs the launcher's guard for the module: NULL, or the refusal's text,
// kept until this thread's next guard call.
const char* run_guard(void* context) {
    thread_local std::string refusal;
    try {
        (*static_cast<std::function<void()>*>(context))();
        return nullptr;
    } catch (const std::exception& ex) {
        // A transient refusal keeps its kind across the boundary.
        refusal = guard_refusal_text(ex);
    } catch (...) {
        refusal = "execution guard failed";
    }
    return refusal.c_str();
}

class ModuleController final : public EngineController {
public:
    ModuleController(const torvek_engine_table& table, const EngineControllerOptions& options)
        : table_(table), guard_(std::make_unique<std::function<void()>>(options.execution_guard)) {
        char* error = nullptr;
        const std::string text = engine_options_json(options).dump();
        handle_ = table_.create(text.c_str(), *guard_ ? &run_guard : nullptr, guard_.get(), &error);
        if (!handle_) {
            const std::string why = error ? error : "engine create failed";
            if (error) table_.free_text(error);
            throw std::runtime_error(why);
        }
    }
    ~ModuleController() override { table_.destroy(handle_); }

    json request(const std::string& action, const json& payload) override {
        const std::string text = payload_text(payload);
        return take(table_, table_.request(handle_, action.c_str(), text.c_str()));
    }
    std::optional<std::string> request_text(const std::string& action, const json& payload) override {
        const std::string text = payload_text(payload);
        return std::string(take_text(table_, table_.request(handle_, action.c_str(), text.c_str())).text);
    }
    // The module reads the payload text itself, so it goes as it came.
    std::optional<EngineText> request_raw(const std::string& action, const char* payload_text) override {
        return take_text(table_, table_.request(handle_, action.c_str(), payload_text));
    }
    json engine_initialize() override { return operation("engine_initialize"); }
    json engine_stop_reset() override { return operation("engine_stop_reset"); }
    json engine_reset_status() override { return operation("engine_reset_status"); }
    json engine_finish_update() override { return operation("engine_finish_update"); }
    json engine_apply_rules(const json& document) override { return operation("engine_apply_rules", document.dump()); }
    bool check_operation(const std::string& name, const json& argument, json& answer) override {
        answer = operation(name.c_str(), argument.dump());
        return true;
    }
    json close(base::Seconds timeout) override { return take(table_, table_.close(handle_, timeout.count())); }
    bool closed() const override { return table_.closed(handle_) != 0; }

private:
    json operation(const char* name, const std::string& argument = {}) {
        return take(table_, table_.operation(handle_, name, argument.c_str()));
    }

    const torvek_engine_table& table_;
    std::unique_ptr<std::function<void()>> guard_;  // stable address for the module's calls
    torvek_engine_handle* handle_ = nullptr;
};

}  // namespace

struct EngineModules::Loaded {
    // The loader knows a library by the name it was opened under
    // (/proc/self/fd/N), so each file stays open while its library is loaded.
    std::vector<std::unique_ptr<platform::ReadOnlyFile>> files;
    std::vector<std::unique_ptr<platform::SharedLibrary>> libraries;  // kept loaded for the process's life
    const torvek_engine_table* controller = nullptr;
    EngineModule module;
};

namespace {
using LoadedEngine = EngineModules::Loaded;

// The digests the staged manifest records for the update's files.
json staged_digests(const fs::path& update_root) {
    platform::ReadOnlyFile file(uf::no_links(update_root / "manifest.json"));
    const uf::Document manifest = uf::read_json(file.read_at_most(uf::MAX_MANIFEST_BYTES + 1));
    if (!manifest.is_object() || !manifest.contains("files") || !manifest["files"].is_object()) return json::object();
    return uf::sorted(manifest["files"]);
}

const torvek_engine_table* load_module(LoadedEngine& engine, const fs::path& folder, const std::string& name,
                                       const json* digests) {
    const std::string relative = std::string(ENGINE_MODULE_FOLDER) + "/" + name + std::string(uf::code_module_suffix());
    const fs::path path = folder / (name + std::string(uf::code_module_suffix()));
    std::unique_ptr<platform::ReadOnlyFile> file;
    try {
        file = std::make_unique<platform::ReadOnlyFile>(uf::no_links(path));
    } catch (const std::system_error&) {
        refuse_module(MSG_ENGINE_MODULE_MISSING, path.string());
    }
    if (file->identity().is_directory) refuse_module(MSG_ENGINE_MODULE_MISSING, path.string());
    const std::string bytes = file->read_at_most(uf::MAX_TEXT_BYTES + 1);
    if (bytes.size() > uf::MAX_TEXT_BYTES || !valid_native_module(bytes, ENGINE_MODULE_SYMBOL)) {
        refuse_module(uf::MSG_BAD_CODE_MODULE, relative);
    }
    if (digests) {
        const bool recorded = digests->contains(relative) && (*digests)[relative].is_string() &&
                              (*digests)[relative].get<std::string>() == base::sha256_hex(bytes);
        if (!recorded) refuse_module(MSG_ENGINE_MODULE_CHANGED, path.string());
    }
    std::unique_ptr<platform::SharedLibrary> library;
    try {
        library = std::make_unique<platform::SharedLibrary>(*file, path);
    } catch (const platform::SharedLibraryError&) {
        refuse_module(MSG_ENGINE_MODULE_MISMATCH, name);
    }
    const auto entry = reinterpret_cast<torvek_engine_module_entry>(library->symbol(std::string(ENGINE_MODULE_SYMBOL)));
    const torvek_engine_table* table = entry ? entry() : nullptr;
    if (!table || table->abi != TORVEK_ENGINE_ABI || table->size < TABLE_HEAD || !table->name ||
        std::string(table->name) != name) {
        refuse_module(MSG_ENGINE_MODULE_MISMATCH, name);
    }
    engine.libraries.push_back(std::move(library));
    engine.files.push_back(std::move(file));
    return table;
}

std::unique_ptr<LoadedEngine> load(const EngineLoadOptions& options) {
    auto engine = std::make_unique<LoadedEngine>();
    const fs::path base = options.update_root ? *options.update_root : options.install_root;
    const fs::path folder = base / std::string(ENGINE_MODULE_FOLDER);
    json digests;
    if (options.update_root) digests = staged_digests(*options.update_root);
    const torvek_engine_table* controller = nullptr;
    for (const char* name : ENGINE_MODULE_NAMES) {
        controller = load_module(*engine, folder, name, options.update_root ? &digests : nullptr);
    }
    const torvek_engine_table& t = *controller;
    if (t.size < CONTROLLER_TABLE || !t.describe || !t.create || !t.request || !t.operation || !t.close ||
        !t.closed || !t.destroy || !t.free_text) {
        refuse_module(MSG_ENGINE_MODULE_MISMATCH, t.name);
    }
    engine->controller = controller;
    const json described = json::parse(t.describe());
    engine->module.actions = described.at("actions").get<std::vector<std::string>>();
    engine->module.operations = described.at("operations").get<std::vector<std::string>>();
    engine->module.create = [table = controller, options](const EngineControllerOptions& given) {
        EngineControllerOptions full = given;
        full.install_root = options.install_root;
        full.resources = options.resources;
        full.engine_root = options.update_root ? *options.update_root : fs::path();
        full.payload = options.payload;
        return std::unique_ptr<EngineController>(std::make_unique<ModuleController>(*table, full));
    };
    if (t.size >= WITH_SELF_TEST && t.self_test) {
        engine->module.self_test = [table = controller](const json& options) {
            return take(*table, table->self_test(options.dump().c_str()));
        };
    }
    return engine;
}

std::mutex loaded_mutex;
// Guarded by loaded_mutex. Never freed: module code may run until the
// process ends, so the modules stay loaded until then.
EngineModules* loaded = nullptr;

}  // namespace

EngineModules::EngineModules(std::unique_ptr<Loaded> loaded) : loaded_(std::move(loaded)) {}
EngineModules::~EngineModules() = default;
const EngineModule& EngineModules::module() const { return loaded_->module; }

std::unique_ptr<EngineModules> load_engine_modules(const EngineLoadOptions& options) {
    return std::make_unique<EngineModules>(load(options));
}

const EngineModule& load_engine(const EngineLoadOptions& options) {
    std::lock_guard lock(loaded_mutex);
    if (!loaded) loaded = load_engine_modules(options).release();
    return loaded->module();
}

const EngineModule& engine_child_entry() {
    EngineLoadOptions options;
    options.install_root = install_dir();
    const std::string root = platform::get_env("TORVEK_ENGINE_ROOT").value_or("");
    if (!root.empty()) options.update_root = fs::path(root);
    options.resources = resource_dir();
    if (const auto payload = activate_engine_payload(options.update_root, options.install_root)) {
        options.payload = payload->dump();
    }
    return load_engine(options);
}

}  // namespace mini_torvek
