// Message encoding and the mutual proof of the pipe's key.
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/waits.hpp"
#include "mini_torvek/shell/engine_protocol.hpp"
#include "mini_torvek/shell/sleep_prevention.hpp"
#include "platform/message_pipe.hpp"
#include "platform/power.hpp"

namespace mini_torvek {
namespace {
using nlohmann::json;

TEST(EngineEncoding, KeepsNonAsciiAndRefusesWhatIsNotFiniteOrTooLarge) {
    EXPECT_EQ(encode({{"a", "한글"}}), "{\"a\":\"한글\"}");
    EXPECT_EQ(decode("{\"a\":\"한글\"}")["a"], "한글");
    EXPECT_EQ(fixtures::error_text([] { encode({{"x", std::nan("")}}); }), MSG_NON_FINITE);
    EXPECT_EQ(fixtures::error_text([] { encode({{"x", {1.0, HUGE_VAL}}}); }), MSG_NON_FINITE);
    EXPECT_NE(fixtures::error_text([] { decode("{\"x\":NaN}"); }), fixtures::NOTHING_THROWN);
    EXPECT_NE(fixtures::error_text([] { decode("{\"x\":1e999}"); }), fixtures::NOTHING_THROWN);
    EXPECT_NE(fixtures::error_text([] { encode(std::string("\xff")); }), fixtures::NOTHING_THROWN);

    const std::string at_limit = "\"" + std::string(MAX_MESSAGE - 2, 'a') + "\"";
    EXPECT_EQ(decode(at_limit).get_ref<const std::string&>().size(), MAX_MESSAGE - 2);
    EXPECT_EQ(encode(std::string(MAX_MESSAGE - 2, 'a')).size(), MAX_MESSAGE);
    EXPECT_EQ(fixtures::error_text([] { encode(std::string(MAX_MESSAGE - 1, 'a')); }), MSG_ENCODED_TOO_LARGE);
    EXPECT_EQ(fixtures::error_text([&] { decode(at_limit + " "); }), MSG_DECODED_TOO_LARGE);
}

TEST(EngineEncoding, RoundTripsEveryKindOfValueExactly) {
    const json value = {{"text", "줄\n\t\"따옴표\" \\ \u0001 😀"}, {"big", 18446744073709551615ULL},
                        {"neg", -9223372036854775807LL - 1}, {"float", 1.0}, {"tiny", 5e-324}, {"list", {nullptr, true, false}},
                        {"nested", {{"a", json::array()}, {"b", json::object()}}}};
    const json back = decode(encode(value));
    EXPECT_EQ(back, value);
    EXPECT_TRUE(back["float"].is_number_float());
    EXPECT_EQ(decode("{\"s\":\"\\ud83d\\ude00\\u00e9\"}")["s"], "😀é");
    EXPECT_EQ(encode_request(7, "snapshot", json()), encode({{"id", 7}, {"action", "snapshot"}, {"payload", json::object()}}));
    EXPECT_EQ(encode_reply(7, value), encode({{"id", 7}, {"result", value}}));
}

TEST(EngineEncoding, DecodingRefusesWhatIsNotOneStrictDocument) {
    for (const char* bad : {"{\"a\":1,\"a\":2}", "\"\xff\"", "\"\xed\xa0\x80\"", "\"\\ud800\"", "{} x", "[1,]",
                            "01", "18446744073709551616", "-9223372036854775809", "\"a\nb\"", "tru", ""}) {
        EXPECT_NE(fixtures::error_text([&] { decode(bad); }), fixtures::NOTHING_THROWN) << bad;
    }
}

std::string raw(std::size_t n, std::uint8_t v) { return std::string(n, static_cast<char>(v)); }

TEST(EngineAuthentication, BothSidesProveTheKeyOrTheConnectionFails) {
    const std::string key = raw(32, 7);
    struct Case {
        std::string host_key, engine_key;
        bool ok;
    };
    for (const Case& c : {Case{key, key, true}, Case{key, raw(32, 8), false}, Case{raw(32, 9), key, false}}) {
        auto [host_end, engine_end] = platform::pipe_pair();
        auto engine = std::async(std::launch::async, [&, e = engine_end.get()] {
            return fixtures::error_text([&] { authenticate_as_engine(*e, c.engine_key, fixtures::EVENT_WAIT); });
        });
        const std::string host = fixtures::error_text([&, &host_end = host_end] { authenticate_as_host(*host_end, c.host_key, fixtures::EVENT_WAIT); });
        if (!c.ok) host_end->shutdown();  // the host drops a failed peer
        const std::string child = engine.get();
        EXPECT_EQ(host == fixtures::NOTHING_THROWN && child == fixtures::NOTHING_THROWN, c.ok) << host << " / " << child;
    }
}

TEST(EngineAuthentication, SilentPeerFailsWithinTheLimit) {
    auto [host_end, engine_end] = platform::pipe_pair();
    EXPECT_THROW(authenticate_as_host(*host_end, raw(32, 1), std::chrono::milliseconds(50)), EngineAuthError);
}

TEST(SleepPreventionScope, RestoresThePreviousStateOnlyAfterASuccessfulRequest) {
    std::vector<std::uint32_t> calls;
    std::ostringstream warnings;
    SleepControl control;
    control.available = true;
    control.warnings = &warnings;
    std::uint32_t answer = platform::ES_CONTINUOUS | 0x4;
    control.set_state = [&](std::uint32_t flags) {
        calls.push_back(flags);
        return answer;
    };
    { SleepPrevention scope(control); }
    EXPECT_EQ(calls, (std::vector<std::uint32_t>{platform::ES_CONTINUOUS | platform::ES_SYSTEM_REQUIRED,
                                                 platform::ES_CONTINUOUS | 0x4}));
    calls.clear();
    answer = 0;  // the request fails: a warning, and no second call
    { SleepPrevention scope(control); }
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_EQ(warnings.str(), std::string(MSG_SLEEP_REQUEST_FAILED) + "\n");
    calls.clear();
    control.available = false;  // this system: nothing at all
    { SleepPrevention scope(control); }
    EXPECT_TRUE(calls.empty());
}

}  // namespace
}  // namespace mini_torvek
