#include "mini_torvek/assistant/ondri_mcp.hpp"

#include <iostream>
#include <istream>
#include <ostream>
#include <stdexcept>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "mini_torvek/assistant/ondri_catalog.hpp"
#include "mini_torvek/assistant/ondri_proposals.hpp"
#include "mini_torvek/core/paths.hpp"
#include "platform/fs.hpp"
#include "platform/env.hpp"

namespace mini_torvek::ondri_mcp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string line_of(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string result_line(const json& id, json result) {
    return line_of({{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}

std::string error_line(const json& id, int code, std::string_view message) {
    return line_of({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", std::string(message)}}}});
}

json tool_result(std::string text, bool is_error) {
    return {{"content", json::array({{{"type", "text"}, {"text", std::move(text)}}})}, {"isError", is_error}};
}

json initialize_result() {
    return {
        {"protocolVersion", std::string(PROTOCOL_VERSION)},
        {"capabilities", {{"tools", {{"listChanged", false}}}}},
        {"serverInfo", {{"name", std::string(SERVER_NAME)}, {"version", std::string(SERVER_VERSION)}}},
        {"instructions", std::string(INSTRUCTIONS)},
    };
}

const json& external_evidence() {
    static const json evidence = {
        {"transport", "stdio"}, {"authentication", "local process"}, {"model_identity", "caller not verified"}};
    return evidence;
}

// Characters of a UTF-8 line: every byte that does not continue a sequence.
bool continues(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

json tools() {
    return json::array({
        {
            {"name", "list_features"},
            {"description", "현재 Torvek 27호 기능과 실행 연결/미지원 상태를 조회합니다. 게임을 읽지 않습니다."},
            {"inputSchema", {{"type", "object"}, {"properties", json::object()}, {"additionalProperties", false}}},
            {"annotations", {{"readOnlyHint", true}, {"destructiveHint", false}, {"openWorldHint", false}}},
        },
        {
            {"name", "propose_tasks"},
            {"description", "Ondri씨 큐의 검토함에 기능 제안을 제출합니다. 큐 등록/실행은 하지 않습니다."},
            {"inputSchema",
             {
                 {"type", "object"},
                 {"properties",
                  {
                      {"request", {{"type", "string"}, {"minLength", 1}, {"maxLength", MAX_REQUEST_CHARS}}},
                      {"features",
                       {{"type", "array"},
                        {"items", {{"type", "string"}, {"enum", feature_ids()}}},
                        {"minItems", 1},
                        {"maxItems", MAX_PROPOSAL_FEATURES}}},
                      {"reason", {{"type", "string"}, {"maxLength", MAX_REASON_CHARS}}},
                  }},
                 {"required", json::array({"request", "features"})},
                 {"additionalProperties", false},
             }},
            {"annotations",
             {{"readOnlyHint", false}, {"destructiveHint", false}, {"idempotentHint", false}, {"openWorldHint", false}}},
        },
    });
}

json Session::call_tool(const json& params) {
    try {
        const std::string name = params.at("name").get<std::string>();
        const auto found = params.find("arguments");
        const json arguments = (found == params.end() || found->is_null()) ? json::object() : *found;
        if (name == "list_features") {
            if (!arguments.is_object() || !arguments.empty()) return tool_result(std::string(MSG_LIST_NO_ARGUMENTS), true);
            return tool_result(line_of({{"features", feature_catalog()}, {"game_state_observed", false}}), false);
        }
        if (name == "propose_tasks") {
            const json row = inbox_.submit(arguments, SOURCE_EXTERNAL_MCP, external_evidence());
            return tool_result(line_of({{"proposal_id", row.at("id")},
                                        {"status", "awaiting_user_review"},
                                        {"queued", false},
                                        {"executed", false}}),
                               false);
        }
        return tool_result(std::string(MSG_UNKNOWN_TOOL), true);
    } catch (const std::invalid_argument& e) {
        return tool_result(e.what(), true);
    } catch (const json::type_error& e) {
        return tool_result(e.what(), true);
    } catch (const json::out_of_range& e) {
        return tool_result(e.what(), true);
    }
}

std::optional<std::string> Session::handle(std::string_view line) {
    json message;
    try {
        message = base::parse_strict(line);
    } catch (const std::exception& e) {
        return error_line(nullptr, INVALID_PARAMS, e.what());
    }
    const bool is_object = message.is_object();
    const bool has_id = is_object && message.contains("id");
    if (!is_object || message.value("jsonrpc", json()) != "2.0") {
        if (is_object && !has_id) return std::nullopt;
        return error_line(nullptr, INVALID_PARAMS, MSG_NOT_JSON_RPC);
    }
    const json id = has_id ? message.at("id") : json(nullptr);
    try {
        const json method = message.value("method", json());
        const json params = message.contains("params") ? message.at("params") : json::object();
        if (method == "initialize") {
            initialized_ = true;
            return result_line(id, initialize_result());
        }
        if (id.is_null()) return std::nullopt;
        if (method == "ping") return result_line(id, json::object());
        if (!initialized_) return error_line(id, INVALID_PARAMS, MSG_NOT_INITIALIZED);
        if (method == "tools/list") return result_line(id, {{"tools", tools()}});
        if (method == "tools/call") {
            if (!params.is_object()) throw std::runtime_error(std::string(MSG_PARAMS_NOT_OBJECT));
            return result_line(id, call_tool(params));
        }
        return error_line(id, METHOD_NOT_FOUND, MSG_METHOD_NOT_FOUND);
    } catch (const std::exception& e) {
        if (!has_id) return std::nullopt;
        return error_line(id, INVALID_PARAMS, e.what());
    }
}

void serve(const ProposalInbox& inbox, std::istream& incoming, std::ostream& outgoing) {
    Session session(inbox);
    std::streambuf* in = incoming.rdbuf();
    std::string line;
    for (;;) {
        line.clear();
        std::size_t chars = 0;
        bool too_long = false;
        bool ended = false;
        bool any = false;
        for (;;) {
            const int c = in->sbumpc();
            if (c == std::char_traits<char>::eof()) {
                ended = true;
                break;
            }
            any = true;
            if (c == '\n') break;
            if (too_long) continue;
            // A carriage return belongs to the line end; the line feed counts
            // toward the limit, so the text may hold one character less.
            if (c != '\r' && !continues(static_cast<unsigned char>(c))) ++chars;
            if (chars + 1 > MAX_LINE_CHARS) {
                too_long = true;
                line.clear();
                continue;
            }
            line.push_back(static_cast<char>(c));
        }
        if (ended && !any) return;
        if (!too_long && !line.empty() && line.back() == '\r') line.pop_back();
        std::optional<std::string> answer =
            too_long ? error_line(nullptr, INVALID_PARAMS, MSG_LINE_TOO_LONG) : session.handle(line);
        if (answer) {
            outgoing << *answer << '\n';
            outgoing.flush();
        }
        if (ended) return;
    }
}

fs::path choose_data_root(const std::optional<std::string>& data_dir) {
    fs::path root;
    if (data_dir) {
        root = fs::path(*data_dir);
        if (data_dir->empty() || !root.is_absolute()) {
            throw std::runtime_error(std::string(MSG_DATA_DIR_RELATIVE) + *data_dir);
        }
    } else {
        const fs::path install = install_dir();
        if (install.filename() == INSTALL_FOLDER_NAME) {
            root = install.parent_path() / std::string(DATA_FOLDER_NAME);
        } else if (auto chosen = platform::get_env("TORVEK_MAIN_DATA"); chosen && !chosen->empty()) {
            root = fs::absolute(*chosen);
        } else {
            root = install / std::string(DATA_FOLDER_NAME);
        }
    }
    if (platform::path_or_ancestor_linked(root)) {
        throw std::runtime_error(std::string(MSG_DATA_DIR_LINKED) + path_text(root));
    }
    std::error_code ec;
    if (!fs::is_directory(root, ec)) throw std::runtime_error(std::string(MSG_DATA_DIR_MISSING) + path_text(root));
    return root;
}

namespace {

void usage(std::ostream& err) {
    err << "usage: torvek-mcp [-h] [--data-dir DATA_DIR]\n\n" << PROGRAM_DESCRIPTION << "\n";
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::string> data_dir;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            usage(std::cout);
            return 0;
        }
        if (arg == "--data-dir" && i + 1 < argc) {
            data_dir = argv[++i];
        } else if (arg.substr(0, 11) == "--data-dir=") {
            data_dir = std::string(arg.substr(11));
        } else {
            usage(std::cerr);
            std::cerr << MSG_BAD_OPTION << arg << "\n";
            return 2;
        }
    }
    try {
        const ProposalInbox inbox(choose_data_root(data_dir));
        std::ios::sync_with_stdio(false);
        serve(inbox, std::cin, std::cout);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "torvek-mcp: " << e.what() << "\n";
        return 1;
    }
}

}  // namespace mini_torvek::ondri_mcp
