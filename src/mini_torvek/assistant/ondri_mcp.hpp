#pragma once
// A small Model Context Protocol server over line streams (JSON-RPC 2.0, one
// object per line). It lists the features and files proposals into the
// inbox; it has no tool that runs, queues or observes anything. The peer is
// outside input: every message is checked, and no failure ends the loop.

#include <cstddef>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace mini_torvek {

class ProposalInbox;

namespace ondri_mcp {

inline constexpr std::string_view PROTOCOL_VERSION = "2025-06-18";
inline constexpr std::string_view SERVER_NAME = "torvek-proposals";
inline constexpr std::string_view SERVER_VERSION = "2.1.0-r3";
inline constexpr std::string_view INSTRUCTIONS =
    "Torvek 27호 기능을 조회하고 제안만 제출합니다. 제안은 게임 실행이나 큐 등록이 아닙니다. "
    "사용자가 앱의 Ondri씨 큐에서 제안을 확인하고 큐로 이동, 상세 설정 저장, 큐 실행을 각각 선택해야 합니다. "
    "미구현 기능은 등록만 가능합니다. 현재 게임 상태, 보유량, 성공을 추측하지 마세요.";
inline constexpr std::string_view PROGRAM_DESCRIPTION = "Torvek 27호 제안 전용 MCP · STDIO";

inline constexpr std::size_t MAX_LINE_CHARS = 65536;  // the line feed included

inline constexpr int METHOD_NOT_FOUND = -32601;
inline constexpr int INVALID_PARAMS = -32602;

inline constexpr std::string_view MSG_METHOD_NOT_FOUND = "Method not found";
inline constexpr std::string_view MSG_LINE_TOO_LONG = "요청 크기는 64KB 이하입니다.";
inline constexpr std::string_view MSG_NOT_JSON_RPC = "JSON-RPC 2.0 객체가 필요합니다.";
inline constexpr std::string_view MSG_NOT_INITIALIZED = "initialize가 필요합니다.";
inline constexpr std::string_view MSG_LIST_NO_ARGUMENTS = "list_features에는 인자가 없습니다.";
inline constexpr std::string_view MSG_UNKNOWN_TOOL = "지원 도구: list_features, propose_tasks. 실행 도구는 없습니다.";
inline constexpr std::string_view MSG_PARAMS_NOT_OBJECT = "params는 객체여야 합니다.";

inline constexpr std::string_view MSG_DATA_DIR_RELATIVE = "--data-dir는 절대 경로여야 합니다: ";
inline constexpr std::string_view MSG_DATA_DIR_LINKED = "--data-dir 경로에 링크가 있습니다: ";
inline constexpr std::string_view MSG_DATA_DIR_MISSING = "데이터 폴더가 없습니다: ";
inline constexpr std::string_view MSG_BAD_OPTION = "알 수 없는 옵션입니다: ";

// The folder of torvek-app's data beside an installed `mcp` folder.
inline constexpr std::string_view INSTALL_FOLDER_NAME = "mcp";

// The two tools with their schemas; the id enumeration is rebuilt each call.
nlohmann::json tools();

// One connection: the answer line for one incoming line, or nothing.
class Session {
public:
    explicit Session(const ProposalInbox& inbox) : inbox_(inbox) {}
    // `line` without its line end; `chars` its length in characters with it.
    std::optional<std::string> handle(std::string_view line);
    bool initialized() const { return initialized_; }

private:
    nlohmann::json call_tool(const nlohmann::json& params);
    const ProposalInbox& inbox_;
    bool initialized_ = false;
};

// Reads lines from `incoming` until it ends, answering each on `outgoing`
// (flushed per line). Nothing else is ever written to `outgoing`.
void serve(const ProposalInbox& inbox, std::istream& incoming, std::ostream& outgoing);

// The data root the program serves: `--data-dir` when given, else the
// `user-data` beside an installed `mcp` folder, else the ordinary data root.
// Nothing is created; a relative, linked or missing folder is refused with
// std::runtime_error and a Korean message.
std::filesystem::path choose_data_root(const std::optional<std::string>& data_dir);

// The program's entry: parses the command line, serves standard input and
// output, and returns the exit status. Diagnostics go to standard error.
int main(int argc, char** argv);

}  // namespace ondri_mcp
}  // namespace mini_torvek
