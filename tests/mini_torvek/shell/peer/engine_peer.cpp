// A misbehaving engine child for the host's tests: it joins the host's pipe
// the way the mode says and then waits to be ended.
//   engine_peer <mode> <pid-file>
// Modes: exit, wrong-key, no-key, api1, foreign-pid, error-hello.
#include <chrono>
#include <future>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "mini_torvek/shell/engine_protocol.hpp"
#include "platform/env.hpp"
#include "platform/message_pipe.hpp"
#include "platform/process.hpp"

int main(int argc, char** argv) {
    using namespace mini_torvek;
    if (argc < 3) return 64;
    const std::string mode = argv[1];
    {
        std::ofstream(argv[2]) << platform::current_process_id();
    }
    if (mode == "exit") return 3;
    const std::string pipe = platform::get_env("TORVEK_ENGINE_PIPE").value_or("");
    std::string key = base::from_hex(platform::get_env("TORVEK_ENGINE_AUTH").value_or(""));
    auto connection = platform::connect_pipe(pipe);
    try {
        if (mode == "wrong-key") {
            key[0] = static_cast<char>(key[0] ^ 0x5a);
            authenticate_as_engine(*connection, key, std::chrono::seconds(10));
        } else if (mode == "no-key") {
            // Skips the proof and goes straight to a hello.
            connection->send(encode({{"api", 2}, {"pid", platform::current_process_id()}, {"actions", {"snapshot"}}}));
        } else {
            authenticate_as_engine(*connection, key, std::chrono::seconds(10));
            nlohmann::json hello = {{"api", 2}, {"pid", platform::current_process_id()}, {"actions", {"snapshot"}}};
            if (mode == "api1") hello["api"] = 1;
            if (mode == "foreign-pid") hello["pid"] = 1;
            if (mode == "error-hello") {
                hello.erase("actions");
                hello["error"] = "엔진 시작 실패 (시험)";
            }
            connection->send(encode(hello));
        }
    } catch (const std::exception&) {
        // Dropped by the host: stay until ended, like a hung child would.
    }
    // Blocks until the host ends the process; nothing ever sets this promise.
    std::promise<void>().get_future().wait();
    return 0;
}
