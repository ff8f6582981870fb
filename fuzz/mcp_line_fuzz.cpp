// libFuzzer target for the MCP endpoint's line handling: the input is split
// at line feeds into the lines an outside client sends to one session (each
// cut to the line limit as the reader cuts it). A line never escapes as an
// exception; every answer is one line of JSON-RPC 2.0 with exactly one of
// `result` and `error`; the inbox gains a row only through a propose_tasks
// call whose result is not an error.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "mini_torvek/assistant/ondri_mcp.hpp"
#include "base/sqlite.hpp"
#include "mini_torvek/assistant/ondri_proposals.hpp"
#include "mini_torvek/core/paths.hpp"

using namespace mini_torvek;
namespace fs = std::filesystem;

namespace {

using fuzz_support::bug;

const ProposalInbox& inbox() {
    static const ProposalInbox box = [] {
        mini_torvek::set_engine_folders(fs::path(TORVEK_RESOURCES).parent_path(), TORVEK_RESOURCES);
        const fs::path root = fuzz_support::scratch_path("mcp_line_fuzz");
        fs::create_directories(root);
        return ProposalInbox(root);
    }();
    return box;
}

// Every row of the inbox, not only the newest the list shows.
long long row_count() {
    auto db = inbox().connect();
    auto& count = db->cached("SELECT COUNT(*) FROM proposals");
    const long long rows = count.step() ? count.integer(0) : -1;
    count.reset();
    return rows;
}

bool filed(const std::string& line, const nlohmann::json& answer) {
    const auto request = nlohmann::json::parse(line, nullptr, false);
    return request.is_object() && request.value("method", nlohmann::json()) == "tools/call" &&
           request.contains("params") && request["params"].is_object() &&
           request["params"].value("name", nlohmann::json()) == "propose_tasks" && answer.contains("result") &&
           answer["result"].is_object() && answer["result"].value("isError", true) == false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    ondri_mcp::Session session(inbox());
    // Half the inputs start initialised, so the tool calls are reached.
    if (size > 0 && (data[0] & 1) != 0) {
        (void)session.handle(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})");
    }
    std::size_t begin = 0;
    while (begin <= input.size()) {
        std::size_t end = input.find('\n', begin);
        if (end == std::string_view::npos) end = input.size();
        const std::string line(input.substr(begin, std::min(end - begin, ondri_mcp::MAX_LINE_CHARS - 1)));
        begin = end + 1;
        const long long rows_before = row_count();
        std::optional<std::string> answer;
        try {
            answer = session.handle(line);
        } catch (...) {
            bug("a line escaped as an exception");
        }
        const long long rows_after = row_count();
        if (!answer) {
            if (rows_after != rows_before) bug("a row was filed without an answer");
            continue;
        }
        if (answer->find('\n') != std::string::npos) bug("an answer spans lines");
        const auto reply = nlohmann::json::parse(*answer, nullptr, false);
        if (!reply.is_object() || reply.value("jsonrpc", nlohmann::json()) != "2.0" || !reply.contains("id")) {
            bug("an answer is not JSON-RPC 2.0");
        }
        if (reply.contains("result") == reply.contains("error")) bug("an answer holds both or neither of result and error");
        if (rows_after != rows_before && !filed(line, reply)) {
            bug("a row was filed by something other than an accepted proposal");
        }
    }
    return 0;
}
