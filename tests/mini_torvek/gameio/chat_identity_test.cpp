#include "mini_torvek/gameio/chat_identity.hpp"
#include "mini_torvek/gameio/server_event.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/scripted_capture.hpp"
#include "fixtures/server_messages.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/waits.hpp"
#include "mini_torvek/core/errors.hpp"
#include "platform/packet_capture.hpp"

namespace mini_torvek {
namespace {

namespace sm = fixtures::server_messages;
using json = nlohmann::json;
using fixtures::error_text;
using namespace std::chrono_literals;

constexpr std::uint64_t ID_SELF = 0x1122334455667788ull;
constexpr std::uint64_t ID_STRANGER = 0x0102030405060708ull;

// A chat echo body; `tweak` changes one field.
std::string identity_chat(std::uint64_t sender, const std::string& name, std::string_view message,
                          const std::function<void(sm::ChatEcho&)>& tweak = {}) {
    sm::ChatEcho e;
    e.sender = sender;
    e.name = name;
    e.message = message;
    if (tweak) tweak(e);
    return sm::chat_body(e);
}

std::optional<std::string> identity_kind_of(std::uint32_t op, std::optional<std::string> body,
                                   std::optional<std::string> self = std::nullopt,
                                   std::optional<std::string> message = std::string(PROBE_MESSAGE),
                                   const EchoRules& rules = {}) {
    std::optional<std::string_view> view;
    if (body) view = *body;
    const auto event = decode_identity_event(op, view, message, self, rules);
    if (!event) return std::nullopt;
    return (*event)["kind"].get<std::string>();
}

TEST(IdentityDecoder, EveryMessageAndItsBounds) {
    const std::string self = sm::id_hex(ID_SELF);
    const std::string transfer = sm::transfer_body(ID_SELF, 7);
    const std::string entry = sm::appearance_entry(ID_SELF, 7, "모험가");
    const std::string echo = identity_chat(ID_SELF, "모험가", PROBE_MESSAGE);
    std::string odd_text = echo;
    odd_text[16] = '\x05';  // the name's byte count becomes odd
    struct Case {
        const char* what;
        std::uint32_t op;
        std::optional<std::string> body;
        std::optional<std::string> self;
        std::optional<std::string> kind;
    };
    const std::vector<Case> cases = {
        {"transfer", sm::IDENTITY_TRANSFER, transfer, {}, "identity_transfer"},
        {"transfer, one byte more", sm::IDENTITY_TRANSFER, transfer + "x", {}, "identity_transition"},
        {"transfer of a zero id", sm::IDENTITY_TRANSFER, sm::transfer_body(0, 7), {}, "identity_transition"},
        {"transfer of realm 0", sm::IDENTITY_TRANSFER, sm::transfer_body(ID_SELF, 0), {}, "identity_transition"},
        {"transfer without body", sm::IDENTITY_TRANSFER, std::nullopt, {}, "identity_transition"},
        {"short transfer", sm::IDENTITY_TRANSFER, transfer.substr(0, 23), {}, "identity_transition"},
        {"personal", sm::IDENTITY_PERSONAL, sm::personal_body(ID_SELF, 0), {}, "identity_personal"},
        {"short personal", sm::IDENTITY_PERSONAL, std::string(7, '\x01'), {}, "identity_transition"},
        {"zero personal", sm::IDENTITY_PERSONAL, sm::personal_body(0), {}, "identity_transition"},
        {"personal without body", sm::IDENTITY_PERSONAL, std::nullopt, {}, "identity_transition"},
        {"appearance", sm::IDENTITY_APPEARANCE, std::string(20, '\x09') + entry, self, "identity_passive"},
        {"appearance before a personal id", sm::IDENTITY_APPEARANCE, std::string(20, '\x09') + entry, {}, {}},
        {"appearance holding the id twice", sm::IDENTITY_APPEARANCE, entry + entry, self, {}},
        {"appearance with a blank name", sm::IDENTITY_APPEARANCE, std::string(20, '\x09') + sm::appearance_entry(ID_SELF, 7, "  "),
         self, {}},
        {"echo", sm::IDENTITY_CHAT, echo, {}, "identity_echo"},
        {"echo, one byte more", sm::IDENTITY_CHAT, echo + "x", {}, {}},
        {"echo of origin 0", sm::IDENTITY_CHAT, identity_chat(ID_SELF, "a", PROBE_MESSAGE, [](sm::ChatEcho& e) { e.origin = 0; }),
         {}, {}},
        {"echo with an odd text count", sm::IDENTITY_CHAT, odd_text, {}, {}},
        {"echo with the largest attachment", sm::IDENTITY_CHAT,
         identity_chat(ID_SELF, "a", PROBE_MESSAGE, [](sm::ChatEcho& e) { e.attachment = 524288; }), {}, "identity_echo"},
        {"echo with an oversize attachment", sm::IDENTITY_CHAT,
         identity_chat(ID_SELF, "a", PROBE_MESSAGE, [](sm::ChatEcho& e) { e.attachment = 524289; }), {}, {}},
        {"echo of another phrase", sm::IDENTITY_CHAT, identity_chat(ID_SELF, "a", "안녕"), {}, {}},
        {"echo of an infinite float", sm::IDENTITY_CHAT,
         identity_chat(ID_SELF, "a", PROBE_MESSAGE, [](sm::ChatEcho& e) { e.value = INFINITY; }), {}, {}},
        {"echo with a lone surrogate", sm::IDENTITY_CHAT,
         identity_chat(ID_SELF, "a", "", [](sm::ChatEcho& e) { e.raw_message = sm::le32(2) + sm::le16(0xD800); }), {}, {}},
        {"body of 1,048,577 bytes", sm::IDENTITY_PERSONAL, sm::personal_body(ID_SELF, 1048569), {}, {}},
        {"body of 1,048,576 bytes", sm::IDENTITY_PERSONAL, sm::personal_body(ID_SELF, 1048568), {}, "identity_personal"},
        {"other opcode", 1000, std::string("abc"), {}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(identity_kind_of(c.op, c.body, c.self), c.kind) << c.what;

    // Fields, and the chat message only while a phrase is armed.
    const auto t = decode_identity_event(sm::IDENTITY_TRANSFER, transfer);
    EXPECT_EQ(*t, (json{{"kind", "identity_transfer"}, {"character_id", self}, {"realm_id", 7}}));
    const auto p = decode_identity_event(sm::IDENTITY_APPEARANCE, std::string(3, '\x09') + entry, std::string(PROBE_MESSAGE), self);
    EXPECT_EQ(*p, (json{{"kind", "identity_passive"}, {"character_id", self}, {"name", "모험가"}, {"realm_id", 7}}));
    EXPECT_EQ(identity_kind_of(sm::IDENTITY_CHAT, echo, {}, std::nullopt), std::nullopt);
    // The game echoes a known command as its emoji text.
    const std::string emoji = identity_chat(ID_SELF, "a", "👀");
    EXPECT_EQ(identity_kind_of(sm::IDENTITY_CHAT, emoji, {}, std::string(PROBE_MESSAGE)), std::nullopt);
    EXPECT_EQ(identity_kind_of(sm::IDENTITY_CHAT, emoji, {}, std::string(PROBE_MESSAGE), EchoRules{{std::string(PROBE_MESSAGE), "👀"}}),
              "identity_echo");
}

TEST(EchoRules, OnlyAWellFormedSmallTableCounts) {
    fixtures::TempDir dir;
    const auto write = [&](const std::string& text) {
        const auto file = dir.path() / "rules.json";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
        return load_echo_rules(file);
    };
    const json good = {{"schema", 1}, {"exact_commands", {{"(힐끔)", "👀"}}}, {"provenance", "synthetic"}};
    EXPECT_EQ(write(good.dump()), (EchoRules{{"(힐끔)", "👀"}}));
    // Padded to the limit it still counts; one byte more and nothing does.
    std::string padded = good.dump();
    padded += std::string(ECHO_RULES_LIMIT - padded.size(), ' ');
    EXPECT_EQ(write(padded).size(), 1u);
    EXPECT_TRUE(write(padded + " ").empty());
    for (const json& bad : {json{{"schema", 2}, {"exact_commands", json::object()}},
                            json{{"schema", 1}, {"exact_commands", {{"힐끔", "👀"}}}},
                            json{{"schema", 1}, {"exact_commands", {{"(힐끔)", ""}}}},
                            json{{"schema", 1}, {"exact_commands", {{"(힐끔)", std::string(17, 'a')}}}},
                            json{{"schema", 1}, {"exact_commands", {{"(힐끔)", "👀"}, {"(a\tb)", "x"}}}}}) {
        EXPECT_TRUE(write(bad.dump()).empty()) << bad;
    }
    EXPECT_TRUE(load_echo_rules(dir.path() / "missing.json").empty());
}

// ---- the resolver on a scripted capture ----

const Flow ID_LINK{0x0100000a, 0x0200000a, 16000, 50001};
const Flow ID_OTHER_LINK{0x0100000a, 0x0200000a, 16000, 50002};

class Resolver : public ::testing::Test {
protected:
    base::VirtualClock clock;
    fixtures::ScriptedCaptures captures;
    EchoRules rules;
    ChatIdentityResolver resolver{4242, captures.factory(), clock, base::Seconds{12.0}, base::Seconds{10.0}, &rules};

    void SetUp() override {
        resolver.start();
        capture().set(true, {ID_LINK});
    }
    fixtures::ScriptedCaptureSource& capture() { return *captures.last(); }
    double wall() { return std::chrono::duration<double>(clock.utc_now().time_since_epoch()).count(); }

    void personal(std::uint64_t id, const Flow& on = ID_LINK) {
        capture().deliver({{"kind", "identity_personal"}, {"character_id", sm::id_hex(id)}}, on);
    }
    void appearance(std::uint64_t id, const std::string& name, const Flow& on = ID_LINK) {
        capture().deliver({{"kind", "identity_passive"}, {"character_id", sm::id_hex(id)}, {"name", name}, {"realm_id", 7}},
                          on);
    }
    // An echo captured `ago` seconds before now.
    void echo(std::uint64_t id, const std::string& name, double ago = 0) {
        capture().deliver({{"kind", "identity_echo"}, {"character_id", sm::id_hex(id)}, {"name", name}, {"at", wall() - ago}},
                          ID_LINK);
    }
    void pass(double seconds) { clock.advance(std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(seconds))); }
    json identity() { return resolver.snapshot()["identity"]; }
};

TEST_F(Resolver, PersonalAndAppearanceVerifyTheCharacter) {
    EXPECT_EQ(resolver.snapshot()["status"], "ready");
    personal(ID_SELF);
    EXPECT_TRUE(identity().is_null());
    EXPECT_EQ(resolver.snapshot()["self_character_id"], sm::id_hex(ID_SELF));
    appearance(ID_STRANGER, "남");  // another character's appearance is never taken
    EXPECT_TRUE(identity().is_null());
    appearance(ID_SELF, "모험가");
    const json snap = resolver.snapshot();
    EXPECT_EQ(snap["status"], "verified");
    EXPECT_EQ(snap["identity"]["character_id"], sm::id_hex(ID_SELF));
    EXPECT_EQ(snap["identity"]["name"], "모험가");
    EXPECT_EQ(snap["identity"]["source"], "npcap_login");
    EXPECT_EQ(snap["identity"]["character_id_encoding"], "little_endian_hex");
    EXPECT_FALSE(snap["can_probe"].get<bool>());
}

TEST_F(Resolver, AnEchoAfterApprovalCountsOnceSentAndSettled) {
    personal(ID_SELF);  // the connection's own id is known
    const std::string token = resolver.prepare_probe(PROBE_MESSAGE, false, true);
    EXPECT_TRUE(resolver.snapshot()["awaiting_confirmation"].get<bool>());
    pass(1);
    resolver.approve_probe(token);
    echo(ID_SELF, "모험가", 0.5);  // captured before the approval: never counts
    pass(1);
    EXPECT_TRUE(resolver.mark_sent(token, true));
    pass(1);
    EXPECT_TRUE(identity().is_null());
    echo(ID_SELF, "모험가");
    pass(0.2);
    EXPECT_TRUE(identity().is_null());  // not yet settled
    pass(0.05);
    const json snap = resolver.snapshot();
    EXPECT_EQ(snap["identity"]["source"], "npcap_cli_chat");
    EXPECT_EQ(snap["identity"]["name"], "모험가");
    EXPECT_EQ(error_text<ChatIdentityUnavailable>([&] { resolver.prepare_probe(PROBE_MESSAGE); }), "already_verified");
}

TEST_F(Resolver, ConflictingEchoesLeaveOnlyAManualProbe) {
    const std::string token = resolver.prepare_probe(PROBE_MESSAGE);
    EXPECT_EQ(error_text<ChatIdentityUnavailable>([&] { resolver.prepare_probe(PROBE_MESSAGE, true); }),
              "probe_already_attempted");
    resolver.mark_sent(token, true);
    pass(0.1);
    echo(ID_SELF, "모험가");
    echo(ID_STRANGER, "구경꾼");
    const json snap = resolver.snapshot();
    EXPECT_EQ(snap["reason"], "conflicting_echo");
    EXPECT_FALSE(snap["can_probe"].get<bool>());
    EXPECT_TRUE(snap["can_manual_probe"].get<bool>());
    EXPECT_EQ(error_text<ChatIdentityUnavailable>([&] { resolver.prepare_probe(PROBE_MESSAGE); }),
              "probe_already_attempted");
    EXPECT_NO_THROW(resolver.prepare_probe(PROBE_MESSAGE, true));
}

TEST_F(Resolver, ARejectedSendDiscardsAnEarlierEcho) {
    personal(ID_SELF);
    const std::string token = resolver.prepare_probe(PROBE_MESSAGE);
    pass(0.1);
    echo(ID_SELF, "모험가");
    pass(1);
    EXPECT_FALSE(resolver.mark_sent(token, false));
    const json snap = resolver.snapshot();
    EXPECT_EQ(snap["reason"], "send_rejected");
    EXPECT_TRUE(snap["identity"].is_null());
    EXPECT_FALSE(snap["pending"].get<bool>());
}

TEST_F(Resolver, WithoutASelfIdALoneEchoWaitsForTheWindowToEnd) {
    // Any nearby player typing the same phrase answers too: without the
    // connection's own id a sender counts only after standing alone for
    // the whole echo window.
    const std::string token = resolver.prepare_probe(PROBE_MESSAGE);
    resolver.mark_sent(token, true);
    pass(0.1);
    echo(ID_STRANGER, "구경꾼");
    pass(5);
    EXPECT_TRUE(identity().is_null());
    echo(ID_SELF, "모험가");
    EXPECT_EQ(resolver.snapshot()["reason"], "conflicting_echo");
    EXPECT_TRUE(identity().is_null());

    // Alone for the whole window: promoted once it ends.
    const std::string again = resolver.prepare_probe(PROBE_MESSAGE, true);
    resolver.mark_sent(again, true);
    pass(0.1);
    echo(ID_SELF, "모험가");
    pass(11.8);
    EXPECT_TRUE(identity().is_null());
    pass(0.2);
    EXPECT_EQ(identity()["name"], "모험가");
}

TEST_F(Resolver, AnEchoWindowWithoutAnswerEndsTheProbeForThisScope) {
    const std::string token = resolver.prepare_probe(PROBE_MESSAGE);
    resolver.mark_sent(token, true);
    pass(12);
    const json snap = resolver.snapshot();
    EXPECT_EQ(snap["reason"], "echo_timeout");
    EXPECT_FALSE(snap["can_probe"].get<bool>());
    EXPECT_TRUE(snap["can_manual_probe"].get<bool>());
}

TEST_F(Resolver, ATransferKeepsTheScopeOnlyWithinTheProbeTimeout) {
    personal(ID_SELF);
    appearance(ID_SELF, "모험가");
    const json verified = resolver.snapshot();
    ASSERT_EQ(verified["status"], "verified");
    capture().deliver({{"kind", "identity_transfer"}, {"character_id", sm::id_hex(ID_SELF)}, {"realm_id", 9}}, ID_LINK);
    json snap = resolver.snapshot();
    EXPECT_TRUE(snap["attribution_pending"].get<bool>());
    EXPECT_EQ(snap["reason"], "server_transition");
    EXPECT_EQ(error_text<ChatIdentityUnavailable>([&] { resolver.prepare_probe(PROBE_MESSAGE, true); }), "server_transition");
    // The new connection brings the same id back within the timeout.
    capture().set(true, {ID_OTHER_LINK});
    pass(5);
    personal(ID_SELF, ID_OTHER_LINK);
    snap = resolver.snapshot();
    EXPECT_EQ(snap["status"], "verified");
    EXPECT_EQ(snap["identity_scope"], verified["identity_scope"]);
    EXPECT_GT(snap["transport_generation"].get<long long>(), verified["transport_generation"].get<long long>());

    // Another transfer; nothing comes back in time: the scope rotates.
    capture().deliver({{"kind", "identity_transfer"}, {"character_id", sm::id_hex(ID_SELF)}, {"realm_id", 9}}, ID_OTHER_LINK);
    capture().set(true, {ID_LINK});
    pass(12);
    snap = resolver.snapshot();
    EXPECT_EQ(snap["reason"], "server_transition_timeout");
    EXPECT_EQ(snap["transition_reason"], "server_transition_timeout");
    EXPECT_NE(snap["identity_scope"], verified["identity_scope"]);
    EXPECT_FALSE(snap["attribution_pending"].get<bool>());
}

TEST_F(Resolver, ConnectionCountsAndCaptureHealth) {
    capture().set(true, {ID_LINK, ID_OTHER_LINK});
    json snap = resolver.snapshot();
    EXPECT_EQ(snap["reason"], "multiple_connections");
    EXPECT_FALSE(snap["can_probe"].get<bool>());
    EXPECT_FALSE(snap["can_manual_probe"].get<bool>());
    EXPECT_EQ(error_text<ChatIdentityUnavailable>([&] { resolver.prepare_probe(PROBE_MESSAGE, true); }),
              "multiple_connections");
    capture().set(true, {});
    EXPECT_EQ(resolver.snapshot()["reason"], "game_connection_missing");
    capture().set(false, {}, "npcap_reader_stopped");
    snap = resolver.snapshot();
    EXPECT_EQ(snap["reason"], "capture_unavailable");
    EXPECT_TRUE(snap["can_restart"].get<bool>());
    EXPECT_TRUE(resolver.restart());
    resolver.close();
    EXPECT_EQ(resolver.snapshot()["status"], "closed");
    EXPECT_EQ(capture().closes, 1);
}

TEST_F(Resolver, AnotherPersonalIdOrAStreamResetClearsTheIdentity) {
    personal(ID_SELF);
    appearance(ID_SELF, "모험가");
    const long long owner = resolver.snapshot()["owner_generation"].get<long long>();
    personal(ID_STRANGER);
    json snap = resolver.snapshot();
    EXPECT_EQ(snap["reason"], "character_changed");
    EXPECT_TRUE(snap["identity"].is_null());
    EXPECT_GT(snap["owner_generation"].get<long long>(), owner);
    const json before = resolver.snapshot();
    capture().deliver({{"kind", "stream_reset"}}, ID_LINK);
    snap = resolver.snapshot();
    EXPECT_EQ(snap["reason"], "stream_changed");
    EXPECT_TRUE(snap["self_character_id"].is_null());
    EXPECT_GT(snap["transport_generation"].get<long long>(), before["transport_generation"].get<long long>());
}

TEST_F(Resolver, MemoryReadsAreHandedInInTheWireForm) {
    // 0x1122334455667788 in decimal; the wire form is its little-endian bytes.
    const std::string decimal = "1234605616436508552";
    json boundary = resolver.snapshot();
    json snap = resolver.accept_client_identity({{"character_id", decimal}, {"name", "모험가"}}, boundary, true);
    EXPECT_EQ(snap["identity"]["character_id"], sm::id_hex(ID_SELF));
    EXPECT_EQ(snap["identity"]["source"], "client_memory");
    EXPECT_EQ(snap["self_character_id"], sm::id_hex(ID_SELF));

    // An unverified read is converted too, so it matches the packet id.
    ChatIdentityResolver second(4243, captures.factory(), clock, base::Seconds{12.0}, base::Seconds{10.0}, &rules);
    second.start();
    captures.last()->set(true, {ID_LINK});
    captures.last()->deliver({{"kind", "identity_personal"}, {"character_id", sm::id_hex(ID_SELF)}}, ID_LINK);
    boundary = second.snapshot();
    EXPECT_EQ(second.accept_client_identity({{"character_id", decimal}}, boundary, false)["identity"]["character_id"],
              sm::id_hex(ID_SELF));

    struct Case {
        std::function<void()> run;
        std::string message;
    };
    ChatIdentityResolver third(4244, captures.factory(), clock, base::Seconds{12.0}, base::Seconds{10.0}, &rules);
    third.start();
    captures.last()->set(true, {ID_LINK});
    captures.last()->deliver({{"kind", "identity_personal"}, {"character_id", sm::id_hex(ID_STRANGER)}}, ID_LINK);
    const json third_boundary = third.snapshot();
    const std::vector<Case> cases = {
        {[&] { third.accept_client_identity({{"character_id", decimal}}, third_boundary, false); },
         std::string(MSG_IDENTITY_SELF_DIFFERS)},
        {[&] { third.accept_client_identity({{"character_id", "0x12"}}, third_boundary, true); }, "캐릭터 ID 형식 오류"},
        {[&] { third.accept_client_identity({{"character_id", decimal}}, json{{"identity_scope", "old"}}, true); },
         std::string(MSG_IDENTITY_CONTEXT_CHANGED)},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(error_text<MiniError>(cases[i].run), cases[i].message) << i;
    third.close();
    EXPECT_EQ(error_text<MiniError>([&] { third.accept_client_identity({{"character_id", decimal}}, third_boundary, true); }),
              MSG_IDENTITY_CONTEXT_CHANGED);
}

TEST(ResolverStatus, EachStatusKeepsTheTextThePageShows) {
    const struct {
        IdentityStatus status;
        const char* text;
    } cases[] = {
        {IdentityStatus::not_started, "not_started"}, {IdentityStatus::starting, "starting"},
        {IdentityStatus::ready, "ready"},             {IdentityStatus::pending, "pending"},
        {IdentityStatus::verified, "verified"},       {IdentityStatus::unavailable, "unavailable"},
        {IdentityStatus::closed, "closed"},
    };
    for (const auto& c : cases) EXPECT_EQ(identity_status_text(c.status), c.text);
}

TEST(ResolverCreation, RefusesBadProcessIdsAndTimeouts) {
    base::VirtualClock clock;
    fixtures::ScriptedCaptures captures;
    const EchoRules none;
    for (long long pid : {0LL, 4294967295LL, -1LL}) {
        EXPECT_EQ(error_text<std::invalid_argument>([&] { ChatIdentityResolver(pid, captures.factory(), clock, base::Seconds{12.0}, {}, &none); }),
                  "chat_identity_pid");
    }
    for (double timeout : {0.0, 60.5, std::nan("")}) {
        EXPECT_EQ(error_text<std::invalid_argument>(
                      [&] { ChatIdentityResolver(1, captures.factory(), clock, base::Seconds{timeout}, {}, &none); }),
                  "chat_identity_timeout");
    }
    EXPECT_NO_THROW(ChatIdentityResolver(4294967294LL, captures.factory(), clock, base::Seconds{60.0}, {}, &none));
}

// ---- the identity stream ----

TEST(IdentityStream, KeepsTheConnectionsIdAndForgetsItOnABreak) {
    std::optional<std::string> armed = std::string(PROBE_MESSAGE);
    auto stream = identity_stream([&] { return armed; }, {});
    const std::string appearance = std::string(20, '\x09') + sm::appearance_entry(ID_SELF, 7, "모험가");
    std::string bytes = sm::filler(8, 5) + sm::frame(sm::IDENTITY_PERSONAL, sm::personal_body(ID_SELF), 1) +
                        sm::frame(sm::IDENTITY_APPEARANCE, appearance, 1) +
                        sm::frame(sm::IDENTITY_CHAT, identity_chat(ID_SELF, "모험가", PROBE_MESSAGE));
    ServerEvents events = stream->feed(1, bytes, 0, 1800000000.0);
    std::vector<std::string> kinds;
    for (const auto& e : events) kinds.push_back(e["kind"].get<std::string>());
    EXPECT_EQ(kinds, (std::vector<std::string>{"identity_personal", "identity_passive", "identity_echo"}));

    // A framing break: that feed yields nothing and the id is forgotten, so
    // a later appearance names no one.
    const std::uint32_t next = 1 + static_cast<std::uint32_t>(bytes.size());
    const std::string broken = sm::raw_frame(1000, 0x7fffffff, 9, "xx");
    EXPECT_TRUE(stream->feed(next, broken, 0, 1800000001.0).empty());
    EXPECT_GT(stream->decoder.breaks, 0u);
    const ServerEvents later =
        stream->feed(next + static_cast<std::uint32_t>(broken.size()),
                     sm::filler(8, 5) + sm::frame(sm::IDENTITY_APPEARANCE, appearance, 1) +
                         sm::frame(sm::IDENTITY_PERSONAL, sm::personal_body(ID_SELF), 1),
                     0, 1800000002.0);
    kinds.clear();
    for (const auto& e : later) kinds.push_back(e["kind"].get<std::string>());
    EXPECT_EQ(kinds, std::vector<std::string>{"identity_personal"});
}

// ---- end to end ----

TEST(IdentityEndToEnd, AReplayedCaptureThroughTheRealSourceVerifiesTheCharacter) {
    fixtures::TempDir dir;
    base::VirtualClock clock;
    platform::ScriptedCapture system{clock};
    const sm::Endpoint server{{10, 0, 0, 1}, 16000};
    const sm::Endpoint local{{10, 0, 0, 2}, 50001};
    const std::string stream = sm::filler(8) + sm::frame(sm::IDENTITY_PERSONAL, sm::personal_body(ID_SELF), 1) +
                               sm::frame(sm::IDENTITY_APPEARANCE,
                                         std::string(20, '\x09') + sm::appearance_entry(ID_SELF, 7, "모험가"), 1);
    const auto file = dir.path() / "identity.pcap";
    sm::write_pcap(file, 1, sm::packets_of(sm::chunks(stream, 1000, 1400), server, local));
    platform::ScriptedCapture::Script script;
    script.rows = {sm::owner_row(server, local, 4242)};
    script.replay = file;
    script.device_address = sm::address_word(local.address);
    system.set(script);

    const CaptureSourceFactory real = [&](std::uint32_t pid, StreamFactory streams, EventSink events, StateSink states) {
        CaptureEnvironment env;
        env.system = &system;
        env.clock = &clock;
        env.image_name = [](std::uint32_t) { return std::string("MabinogiMobile.exe"); };
        return std::make_shared<NpcapSource>(pid, std::move(streams), std::move(events), std::move(states), env);
    };
    const EchoRules none;
    ChatIdentityResolver resolver(4242, real, clock, base::Seconds{12.0}, base::Seconds{10.0}, &none);
    resolver.start();
    fixtures::eventually([&] { return resolver.snapshot()["status"] == "verified"; });
    const json snap = resolver.snapshot();
    ASSERT_EQ(snap["status"], "verified") << snap.dump();
    EXPECT_EQ(snap["identity"]["character_id"], sm::id_hex(ID_SELF));
    EXPECT_EQ(snap["identity"]["name"], "모험가");
    EXPECT_EQ(snap["identity"]["source"], "npcap_login");
    resolver.close();
}

}  // namespace
}  // namespace mini_torvek
