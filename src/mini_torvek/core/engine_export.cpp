#include "mini_torvek/core/engine_export.hpp"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "mini_torvek/core/engine_payload_selection.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/core/paths.hpp"
#include "base/digest.hpp"

struct torvek_engine_handle {
    std::unique_ptr<mini_torvek::EngineController> controller;
};

namespace mini_torvek {
using nlohmann::json;

namespace {

const EngineModule* served = nullptr;  // set once, before the table is handed out

// Every text handed to the launcher is the tail of a string whose first
// bytes hold that string's address: an answer goes out in the buffer it was
// written in (a megabyte page answer is not copied again), and free_text
// finds the string from the text. Nothing when memory runs out.
constexpr std::size_t HOLDER = sizeof(std::string*);

std::string text_buffer() { return std::string(HOLDER, '\0'); }

char* hand_out(std::string&& text) noexcept {
    try {
        auto* holder = new std::string(std::move(text));
        std::memcpy(holder->data(), &holder, HOLDER);
        return holder->data() + HOLDER;
    } catch (...) {
        return nullptr;
    }
}

char* copy_text(std::string_view text) noexcept {
    try {
        std::string out = text_buffer();
        out += text;
        return hand_out(std::move(out));
    } catch (...) {
        return nullptr;
    }
}

// {"result": value} or {"error": text}, written in ENGINE_TEXT_STYLE so the
// launcher can forward the value's text as it is. A value that style cannot
// write goes through a plain dump first, as the launcher once read it back:
// a NaN or infinity becomes null, text that is not UTF-8 fails with the
// dump's own error.
char* answer(const json& value) {
    try {
        std::string text = text_buffer();
        text += "{\"result\":";
        const std::size_t head = text.size();
        try {
            base::append_canonical(text, value, ENGINE_TEXT_STYLE);
        } catch (const base::JsonError&) {
            text.resize(head);
            base::append_canonical(text, json::parse(value.dump()), ENGINE_TEXT_STYLE);
        }
        text.push_back('}');
        return hand_out(std::move(text));
    } catch (const std::exception& ex) {
        return copy_text(json{{"error", std::string(ex.what())}}.dump(-1, ' ', false, json::error_handler_t::replace));
    }
}

char* failure(const char* text) {
    return copy_text(json{{"error", std::string(text)}}.dump(-1, ' ', false, json::error_handler_t::replace));
}

// The launcher writes payloads with the pipe's writer; they are read with
// the strict reader the pipe uses, many times faster than the generic one
// on the megabyte payloads a page may send.
json parse_or_empty(const char* text) {
    if (!text || !*text) return json::object();
    const std::string_view whole(text);
    base::StrictJsonLimits limits;
    limits.max_bytes = whole.size();
    return base::parse_strict(whole, limits);
}

const char* describe() {
    static const std::string text = [] {
        return json{{"actions", served->actions}, {"operations", served->operations}}.dump();
    }();
    return text.c_str();
}

torvek_engine_handle* create(const char* options_json, torvek_engine_guard guard, void* guard_context, char** error) {
    try {
        EngineControllerOptions options = engine_options_from_json(json::parse(options_json ? options_json : "{}"));
        if (!options.install_root.empty()) set_engine_folders(options.install_root, options.resources);
        if (!options.payload.empty()) select_engine_payload(json::parse(options.payload));
        if (guard) {
            options.execution_guard = [guard, guard_context] { raise_guard_refusal(guard(guard_context)); };
        }
        auto handle = std::make_unique<torvek_engine_handle>();
        handle->controller = served->create(options);
        return handle.release();
    } catch (const std::exception& ex) {
        if (error) *error = copy_text(ex.what());
    } catch (...) {
        if (error) *error = copy_text("engine create failed");
    }
    return nullptr;
}

char* request(torvek_engine_handle* handle, const char* action, const char* payload_json) {
    try {
        return answer(handle->controller->request(action ? action : "", parse_or_empty(payload_json)));
    } catch (const std::exception& ex) {
        return failure(ex.what());
    } catch (...) {
        return failure("engine request failed");
    }
}

char* operation(torvek_engine_handle* handle, const char* name, const char* argument_json) {
    try {
        const std::string op = name ? name : "";
        EngineController& c = *handle->controller;
        if (op == "engine_initialize") return answer(c.engine_initialize());
        if (op == "engine_stop_reset") return answer(c.engine_stop_reset());
        if (op == "engine_reset_status") return answer(c.engine_reset_status());
        if (op == "engine_finish_update") return answer(c.engine_finish_update());
        if (op == "engine_apply_rules") {
            return answer(c.engine_apply_rules(argument_json && *argument_json ? json::parse(argument_json) : json()));
        }
        const json argument = argument_json && *argument_json ? json::parse(argument_json) : json::object();
        if (json answered; c.check_operation(op, argument, answered)) return answer(answered);
        return failure(("unknown engine operation: " + op).c_str());
    } catch (const std::exception& ex) {
        return failure(ex.what());
    } catch (...) {
        return failure("engine operation failed");
    }
}

char* close(torvek_engine_handle* handle, double timeout_seconds) {
    try {
        return answer(handle->controller->close(base::Seconds{timeout_seconds}));
    } catch (const std::exception& ex) {
        return failure(ex.what());
    } catch (...) {
        return failure("engine close failed");
    }
}

int closed(torvek_engine_handle* handle) {
    try {
        return handle->controller->closed() ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

void destroy(torvek_engine_handle* handle) {
    try {
        delete handle;
    } catch (...) {
        // Nothing may leave the module.
    }
}

char* self_test(const char* options_json) {
    try {
        if (!served->self_test) return failure("engine module has no self-test");
        const json options = json::parse(options_json ? options_json : "{}");
        if (options.contains("install_root") && options["install_root"].is_string() && options.contains("resources") &&
            options["resources"].is_string()) {
            set_engine_folders(options["install_root"].get<std::string>(), options["resources"].get<std::string>());
        }
        return answer(served->self_test(options));
    } catch (const std::exception& ex) {
        return failure(ex.what());
    } catch (...) {
        return failure("engine self-test failed");
    }
}

void free_text(char* text) {
    if (!text) return;
    std::string* holder = nullptr;
    std::memcpy(&holder, text - HOLDER, HOLDER);
    delete holder;
}

}  // namespace

const torvek_engine_table* controller_table(const char* name, const EngineModule& module) {
    served = &module;
    static const torvek_engine_table table = {TORVEK_ENGINE_ABI, sizeof(torvek_engine_table), name, &describe,
                                              &create, &request, &operation, &close, &closed, &destroy, &free_text,
                                              &self_test};
    return &table;
}

namespace {

// Folder names are bytes: one that is not UTF-8 cannot stand in JSON text,
// so it travels as {"bytes": "<hex>"} and comes back unchanged.
json path_json(const std::filesystem::path& path) {
    const std::string& text = path.native();
    if (base::valid_utf8(text)) return text;
    return {{"bytes", base::to_hex(text)}};
}

std::filesystem::path path_from(const json& j, const char* key) {
    const auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    const std::string hex = it->at("bytes").get<std::string>();
    if (hex.size() % 2 != 0) throw std::invalid_argument(std::string("bad folder bytes: ") + key);
    const auto nibble = [key](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        throw std::invalid_argument(std::string("bad folder bytes: ") + key);
    };
    std::string bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        bytes += static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1]));
    }
    return bytes;
}

}  // namespace

json engine_options_json(const EngineControllerOptions& o) {
    return {{"data_path", path_json(o.data_path)},     {"install_root", path_json(o.install_root)},
            {"resources", path_json(o.resources)},     {"engine_root", path_json(o.engine_root)},
            {"payload", o.payload},                    {"ui_check", o.ui_check}};
}

EngineControllerOptions engine_options_from_json(const json& j) {
    EngineControllerOptions o;
    o.data_path = path_from(j, "data_path");
    o.install_root = path_from(j, "install_root");
    o.resources = path_from(j, "resources");
    o.engine_root = path_from(j, "engine_root");
    o.payload = j.value("payload", std::string());
    o.ui_check = j.value("ui_check", false);
    return o;
}

void raise_guard_refusal(const char* refusal) {
    if (!refusal) return;
    const std::string_view text(refusal);
    const std::string_view prefix(TORVEK_ENGINE_GUARD_TRANSIENT);
    if (text.substr(0, prefix.size()) == prefix) throw ObservationUnavailable(std::string(text.substr(prefix.size())));
    if (text == MSG_OTHER_MINI_RUNNING) throw OtherProgramRunning(MSG_OTHER_MINI_RUNNING);
    throw std::runtime_error(std::string(text));
}

std::string guard_refusal_text(const std::exception& error) {
    if (dynamic_cast<const ObservationUnavailable*>(&error)) return TORVEK_ENGINE_GUARD_TRANSIENT + std::string(error.what());
    return error.what();
}

}  // namespace mini_torvek
