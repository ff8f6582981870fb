// The process-memory calls, run as one table against the system
// implementation reading the fixture game process and against the in-memory
// image, plus the levers of the in-memory image.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include <cerrno>
#include <csignal>
#include <memory>

#include <fcntl.h>
#include <linux/sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/clock.hpp"
#include "fixtures/client_files.hpp"
#include "fixtures/fake_process.hpp"
#include "fixtures/fixture_game.hpp"
#include "fixtures/memory_image.hpp"
#include "fixtures/pe_builder.hpp"
#include "fixtures/temp_dir.hpp"
#include "platform/process_memory.hpp"

namespace platform {
namespace {

using fixtures::MemoryImage;

static_assert(sizeof(MemoryBasicInformation64) == MEMORY_BASIC_INFORMATION64_SIZE);

constexpr std::uint64_t A = 0x110000000000ull;  // two readable pages
constexpr std::uint64_t GAP = A + 0x2000;       // one unmapped page
constexpr std::uint64_t B = A + 0x3000;         // a readable page, then a page without access
constexpr std::uint64_t NOACCESS = B + 0x1000;
constexpr std::uint64_t RO = A + 0x10000;       // a read-only page
constexpr std::uint64_t GAME_ASSEMBLY = 0x180000000000ull;
constexpr std::uint64_t UNITY_PLAYER = 0x181000000000ull;

std::string pattern(std::size_t n, int seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + static_cast<std::size_t>(seed)) & 0xFF);
    return s;
}

// One synthetic process, laid out the same way for both targets.
struct Scene {
    fixtures::TempDir dir;
    fixtures::ClientFolder client = fixtures::write_client_folder(dir / "client");
    MemoryImage image;
    fixtures::PeImage pe;

    Scene() {
        image.image_path = client.exe().string();
        image.add_region(A, 0x2000);
        image.write(A, pattern(0x2000, 1));
        image.add_region(B, 0x1000);
        image.write(B, pattern(0x1000, 2));
        image.add_region(NOACCESS, 0x1000, PAGE_NOACCESS);
        image.add_region(RO, 0x1000, PAGE_READONLY);
        image.write(RO, "read-only");
        image.add_file_region(GAME_ASSEMBLY, client.game_assembly(), 0, 64 * 1024, PAGE_EXECUTE_READ);
        image.add_module(GAME_ASSEMBLY, client.game_assembly());
        fixtures::PeOptions o;
        o.functions = {fixtures::pe_function(0x86430, 317), fixtures::pe_function(0x8C3A0, 329)};
        pe = fixtures::build_pe(o);
        fixtures::lay_pe(image, UNITY_PLAYER, client.unity_player(), pe);
    }
};

// A process to read: the in-memory image or the fixture game.
struct Target {
    std::string name;
    ProcessMemoryApi* api = nullptr;
    std::uint32_t pid = 0;
    std::function<void(std::uint64_t, std::string_view)> write;
    std::function<void()> end;
    std::string expected_exe;
};

class ProcessMemoryTable : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (GetParam()) {
            game_ = std::make_unique<fixtures::FixtureGame>(scene_.image, scene_.client.root);
            t_ = {"fixture game", &system_process_memory(), game_->pid(),
                  [this](std::uint64_t a, std::string_view b) { game_->write(a, b); },
                  [this] { game_->exit(0); }, game_->executable().string()};
        } else {
            fake_ = std::make_unique<fixtures::FakeProcess>(scene_.image);
            t_ = {"in-memory image", fake_.get(), scene_.image.pid,
                  [this](std::uint64_t a, std::string_view b) { scene_.image.write(a, b); },
                  [this] { fake_->exit_process(); }, scene_.image.image_path};
        }
        const auto opened = t_.api->open_process(t_.pid, PROCESS_READ_RIGHTS);
        ASSERT_EQ(opened.error, ERROR_SUCCESS) << t_.name;
        h_ = ScopedProcessHandle(*t_.api, opened.handle);
    }

    std::string read(std::uint64_t a, std::size_t n, ReadResult* result = nullptr) {
        std::string out(n, '\x5A');
        const auto r = t_.api->read_process_memory(h_.get(), a, out.data(), n);
        if (result != nullptr) *result = r;
        return out;
    }

    Scene scene_;
    std::unique_ptr<fixtures::FixtureGame> game_;
    std::unique_ptr<fixtures::FakeProcess> fake_;
    Target t_;
    ScopedProcessHandle h_;
};

TEST_P(ProcessMemoryTable, ReadsExactBytesAndReportsShortCopiesWithoutPadding) {
    ReadResult r;
    EXPECT_EQ(read(A + 0x10, 0x1800, &r), pattern(0x2000, 1).substr(0x10, 0x1800)) << t_.name;
    EXPECT_TRUE(r.complete(0x1800));

    struct Case {
        const char* what;
        std::uint64_t address;
        std::size_t size;
        std::size_t copied;
    };
    for (const Case& c : {Case{"into a gap", GAP - 0x10, 0x40, 0x10}, Case{"into a page without access", NOACCESS - 0x20, 0x40, 0x20},
                          Case{"starting in a gap", GAP + 8, 8, 0}}) {
        const std::string got = read(c.address, c.size, &r);
        EXPECT_EQ(r.error, ERROR_PARTIAL_COPY) << t_.name << ": " << c.what;
        EXPECT_EQ(r.copied, c.copied) << t_.name << ": " << c.what;
        // The bytes after the copied ones are left as they were.
        EXPECT_EQ(got.substr(c.copied), std::string(c.size - c.copied, '\x5A')) << t_.name << ": " << c.what;
    }
    EXPECT_EQ(read(RO, 9), "read-only");
}

TEST_P(ProcessMemoryTable, BatchedReadsFillEachRangeAndStopAtTheFirstShortOne) {
    std::string a(16, '\0');
    std::string b(16, '\0');
    std::string c(16, '\0');
    std::vector<ReadRange> ranges = {{A, a.data(), 16}, {B + 0x100, b.data(), 16}, {A + 0x30, c.data(), 16}};
    EXPECT_EQ(t_.api->read_process_memory_batch(h_.get(), ranges), ERROR_SUCCESS);
    EXPECT_EQ(a, pattern(0x2000, 1).substr(0, 16));
    EXPECT_EQ(b, pattern(0x1000, 2).substr(0x100, 16));
    EXPECT_EQ(c, pattern(0x2000, 1).substr(0x30, 16));

    ranges = {{A, a.data(), 16}, {GAP - 8, b.data(), 16}, {A, c.data(), 16}};
    EXPECT_EQ(t_.api->read_process_memory_batch(h_.get(), ranges), ERROR_PARTIAL_COPY) << t_.name;
    EXPECT_EQ(ranges[0].copied, 16u);
    EXPECT_EQ(ranges[1].copied, 8u);
    EXPECT_EQ(ranges[2].copied, 0u);
}

TEST_P(ProcessMemoryTable, RegionsWalkInAddressOrderWithTheirStateTypeAndProtection) {
    struct Expect {
        std::uint64_t base;
        std::uint64_t size;
        std::uint32_t state;
        std::uint32_t type;
        std::uint32_t protect;
    };
    const std::vector<Expect> expected = {
        {A, 0x2000, MEM_COMMIT, MEM_PRIVATE, PAGE_READWRITE},
        {GAP, 0x1000, MEM_FREE, 0, PAGE_NOACCESS},
        {B, 0x1000, MEM_COMMIT, MEM_PRIVATE, PAGE_READWRITE},
        {NOACCESS, 0x1000, MEM_RESERVE, MEM_PRIVATE, 0},
        {NOACCESS + 0x1000, RO - NOACCESS - 0x1000, MEM_FREE, 0, PAGE_NOACCESS},
        {RO, 0x1000, MEM_COMMIT, MEM_PRIVATE, PAGE_READONLY},
    };
    std::uint64_t cursor = A;
    for (const auto& e : expected) {
        const auto q = t_.api->virtual_query_ex(h_.get(), cursor);
        ASSERT_TRUE(q.info) << t_.name;
        EXPECT_EQ(q.info->BaseAddress, e.base) << t_.name << " at " << std::hex << cursor;
        EXPECT_EQ(q.info->RegionSize, e.size) << t_.name << " at " << std::hex << cursor;
        EXPECT_EQ(q.info->State, e.state) << t_.name << " at " << std::hex << cursor;
        if (e.state != MEM_FREE) {
            EXPECT_EQ(q.info->Type, e.type) << t_.name << " at " << std::hex << cursor;
            EXPECT_EQ(q.info->Protect, e.protect) << t_.name << " at " << std::hex << cursor;
        }
        cursor = q.info->BaseAddress + q.info->RegionSize;
    }
    // Module pages are image pages.
    const auto q = t_.api->virtual_query_ex(h_.get(), UNITY_PLAYER + 0x86000);
    ASSERT_TRUE(q.info);
    EXPECT_EQ(q.info->Type, MEM_IMAGE);
    EXPECT_EQ(q.info->Protect, PAGE_EXECUTE_READ);
    EXPECT_FALSE(t_.api->virtual_query_ex(h_.get(), 0x800000000000ull).info);
}

TEST_P(ProcessMemoryTable, ModulesImageAndCreationTime) {
    std::vector<std::uint64_t> table(4096);
    const auto list = t_.api->enum_process_modules_ex(h_.get(), table);
    ASSERT_EQ(list.error, ERROR_SUCCESS);
    const std::size_t count = list.bytes_needed / 8;
    std::map<std::string, std::uint64_t> by_name;
    for (std::size_t i = 0; i < count && i < table.size(); ++i) {
        const auto name = t_.api->get_module_file_name_ex(h_.get(), table[i]);
        if (name.error == ERROR_SUCCESS) by_name[std::filesystem::path(name.text).filename().string()] = table[i];
    }
    EXPECT_EQ(by_name["GameAssembly.dll"], GAME_ASSEMBLY) << t_.name;
    EXPECT_EQ(by_name["UnityPlayer.dll"], UNITY_PLAYER) << t_.name;
    EXPECT_EQ(t_.api->get_module_file_name_ex(h_.get(), GAME_ASSEMBLY).text, scene_.client.game_assembly().string());
    // The module's pages hold the file's bytes.
    EXPECT_EQ(read(UNITY_PLAYER + 0x86430, 317), fixtures::pe_body(0x86430, 317));

    const auto image = t_.api->query_full_process_image_name(h_.get());
    ASSERT_EQ(image.error, ERROR_SUCCESS);
    EXPECT_TRUE(image.text.ends_with("MabinogiMobile.exe")) << image.text;
    EXPECT_EQ(image.text, t_.expected_exe);

    const auto first = t_.api->get_process_times(h_.get());
    const auto second = t_.api->get_process_times(h_.get());
    ASSERT_EQ(first.error, ERROR_SUCCESS);
    EXPECT_EQ(first.creation, second.creation);
    EXPECT_GT(first.creation, FILETIME_UNIX_EPOCH);
}

TEST_P(ProcessMemoryTable, AWrittenByteIsSeenByTheNextReadAndAnEndedProcessSignalsItsWait) {
    EXPECT_EQ(read(B + 5, 1), pattern(0x1000, 2).substr(5, 1));
    t_.write(B + 5, "\xEE");
    EXPECT_EQ(read(B + 5, 1), "\xEE");

    const auto waiter = t_.api->open_process(t_.pid, SYNCHRONIZE);
    ASSERT_EQ(waiter.error, ERROR_SUCCESS);
    ScopedProcessHandle w(*t_.api, waiter.handle);
    EXPECT_EQ(t_.api->wait_for_single_object(w.get(), 0).result, WAIT_TIMEOUT);
    // A reading handle cannot wait, a waiting handle cannot read.
    EXPECT_EQ(t_.api->wait_for_single_object(h_.get(), 0).error, ERROR_ACCESS_DENIED);
    char byte = 0;
    EXPECT_EQ(t_.api->read_process_memory(w.get(), A, &byte, 1).error, ERROR_ACCESS_DENIED);
    t_.end();
    EXPECT_EQ(t_.api->wait_for_single_object(w.get(), 60'000).result, WAIT_OBJECT_0) << t_.name;
}

TEST_P(ProcessMemoryTable, RefusesOtherRightsUnknownProcessesAndHandles) {
    EXPECT_EQ(t_.api->open_process(t_.pid, PROCESS_READ_RIGHTS | SYNCHRONIZE).error, ERROR_INVALID_PARAMETER);
    EXPECT_EQ(t_.api->open_process(t_.pid, 0x1F0FFF).error, ERROR_INVALID_PARAMETER);
    EXPECT_EQ(t_.api->open_process(0, PROCESS_READ_RIGHTS).error, ERROR_INVALID_PARAMETER);
    char byte = 0;
    EXPECT_EQ(t_.api->read_process_memory(0x7777, A, &byte, 1).error, ERROR_INVALID_HANDLE);
    EXPECT_FALSE(t_.api->close_handle(0x7777));
}

INSTANTIATE_TEST_SUITE_P(BothTargets, ProcessMemoryTable, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "FixtureGame" : "InMemoryImage"; });

TEST(ProcessMemoryTest, AVanishedProcessIsAnInvalidParameter) {
    Scene scene;
    fixtures::FixtureGame game(scene.image, scene.client.root);
    const auto pid = game.pid();
    game.exit(0);
    EXPECT_EQ(system_process_memory().open_process(pid, PROCESS_READ_RIGHTS).error, ERROR_INVALID_PARAMETER);
}

// A child that lives until told to end (its pipe closed), at a chosen pid
// when one is given (reusing an ended child's pid takes the right to pick it).
class PipeChild {
public:
    explicit PipeChild(pid_t wanted = 0) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        clone_args args{};
        args.exit_signal = SIGCHLD;
        if (wanted != 0) {
            args.set_tid = reinterpret_cast<std::uintptr_t>(&wanted);
            args.set_tid_size = 1;
        }
        const long pid = ::syscall(SYS_clone3, &args, sizeof args);
        if (pid == 0) {
            ::close(fds[1]);
            char byte;
            while (::read(fds[0], &byte, 1) < 0 && errno == EINTR) {}
            ::_exit(0);
        }
        ::close(fds[0]);
        if (pid < 0) {
            ::close(fds[1]);
            return;
        }
        pid_ = static_cast<pid_t>(pid);
        end_ = fds[1];
    }
    ~PipeChild() { end(); }
    PipeChild(const PipeChild&) = delete;
    PipeChild& operator=(const PipeChild&) = delete;

    pid_t pid() const { return pid_; }
    // Ends the child and reaps it, so its pid is free again.
    void end() {
        if (end_ < 0) return;
        ::close(end_);
        end_ = -1;
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
    }

private:
    pid_t pid_ = 0;
    int end_ = -1;
};

// A handle's creation time is its own process's while that runs; once the
// process has ended, with its pid free or taken by another, the handle
// answers no time at all. Opening the pid again answers for the process
// running there now: the same one, another one, or nothing when it is free.
TEST(ProcessMemoryTest, HandlesAndReopenedPidsAnswerForTheirOwnProcess) {
    enum class After { Running, PidReused, Ended };
    const struct {
        const char* name;
        After after;
    } rows[] = {{"running", After::Running}, {"pid reused", After::PidReused}, {"ended", After::Ended}};
    ProcessMemoryApi& api = system_process_memory();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PipeChild first;
        ASSERT_GT(first.pid(), 0);
        const auto pid = static_cast<std::uint32_t>(first.pid());
        const auto opened = api.open_process(pid, PROCESS_READ_RIGHTS);
        ASSERT_EQ(opened.error, ERROR_SUCCESS);
        const ScopedProcessHandle old(api, opened.handle);
        const auto at_open = api.get_process_times(old.get());
        ASSERT_EQ(at_open.error, ERROR_SUCCESS);
        std::unique_ptr<PipeChild> second;
        if (row.after != After::Running) first.end();
        if (row.after == After::PidReused) {
            // Mostly within the same clock tick as the first: the start time
            // alone could not tell them apart.
            second = std::make_unique<PipeChild>(first.pid());
            if (second->pid() != first.pid()) GTEST_SKIP() << "no right to choose a child's pid here";
        }
        const auto later = api.get_process_times(old.get());
        if (row.after == After::Running) {
            EXPECT_EQ(later.error, ERROR_SUCCESS);
            EXPECT_EQ(later.creation, at_open.creation);
        } else {
            EXPECT_EQ(later.error, ERROR_INVALID_PARAMETER);
            EXPECT_EQ(later.creation, 0u);
        }

        const auto again = api.open_process(pid, PROCESS_READ_RIGHTS);
        const auto waiter = api.open_process(pid, SYNCHRONIZE);
        if (row.after == After::Ended) {
            EXPECT_EQ(again.error, ERROR_INVALID_PARAMETER);
            EXPECT_EQ(waiter.error, ERROR_INVALID_PARAMETER);
            continue;
        }
        ASSERT_EQ(again.error, ERROR_SUCCESS);
        ASSERT_EQ(waiter.error, ERROR_SUCCESS);
        const ScopedProcessHandle handle(api, again.handle);
        const ScopedProcessHandle wait(api, waiter.handle);
        const auto times = api.get_process_times(handle.get());
        ASSERT_EQ(times.error, ERROR_SUCCESS);
        if (row.after == After::Running) {
            EXPECT_EQ(times.creation, at_open.creation);
        }
        // Its wait ends with the process found there now, not before.
        EXPECT_EQ(api.wait_for_single_object(wait.get(), 0).result, WAIT_TIMEOUT);
        if (second) {
            second->end();
        } else {
            first.end();
        }
        EXPECT_EQ(api.wait_for_single_object(wait.get(), 60'000).result, WAIT_OBJECT_0);
        EXPECT_EQ(api.get_process_times(handle.get()).error, ERROR_INVALID_PARAMETER);
    }
}

// The creation time comes from the fields after the command name, which may
// itself hold parentheses and spaces.
TEST(ProcessMemoryTest, ACommandNameWithParenthesesKeepsTheCreationTime) {
    ProcessMemoryApi& api = system_process_memory();
    const auto times = [&api] {
        const auto opened = api.open_process(static_cast<std::uint32_t>(::getpid()), PROCESS_READ_RIGHTS);
        EXPECT_EQ(opened.error, ERROR_SUCCESS);
        const ScopedProcessHandle handle(api, opened.handle);
        return api.get_process_times(handle.get());
    };
    char name[17] = {};
    ASSERT_EQ(::prctl(PR_GET_NAME, name), 0);
    const auto before = times();
    ASSERT_EQ(::prctl(PR_SET_NAME, "a) 1 2 (b) 3"), 0);
    const auto after = times();
    ::prctl(PR_SET_NAME, name);
    ASSERT_EQ(before.error, ERROR_SUCCESS);
    ASSERT_EQ(after.error, ERROR_SUCCESS);
    EXPECT_EQ(after.creation, before.creation);
    EXPECT_GT(before.creation, FILETIME_UNIX_EPOCH);
}

TEST(FakeProcessTest, LeversDoWhatTheySay) {
    MemoryImage image;
    image.add_region(A, 0x2000);
    image.write(A, pattern(0x2000, 3));
    fixtures::FakeProcess fake(image);
    base::VirtualClock clock;
    fake.use_clock(clock, std::chrono::milliseconds(250));
    fake.change_after_read(2, A + 1, "\x01\x02");
    fake.make_unreadable(A + 0x1000, 0x10);
    fake.fail_read(4, ERROR_ACCESS_DENIED);

    const auto h = fake.open_process(image.pid, PROCESS_READ_RIGHTS).handle;
    char buf[4] = {};
    const auto t0 = clock.monotonic_now();
    EXPECT_TRUE(fake.read_process_memory(h, A, buf, 4).complete(4));
    EXPECT_EQ(std::string(buf, 4), pattern(0x2000, 3).substr(0, 4));
    EXPECT_TRUE(fake.read_process_memory(h, A, buf, 4).complete(4));  // the change lands after this one
    EXPECT_EQ(std::string(buf, 4), pattern(0x2000, 3).substr(0, 4));
    EXPECT_TRUE(fake.read_process_memory(h, A, buf, 4).complete(4));
    EXPECT_EQ(std::string(buf, 4), pattern(0x2000, 3).substr(0, 1) + "\x01\x02" + pattern(0x2000, 3).substr(3, 1));
    const auto forced = fake.read_process_memory(h, A, buf, 4);
    EXPECT_EQ(forced.error, ERROR_ACCESS_DENIED);
    EXPECT_EQ(forced.copied, 0u);
    const auto shortened = fake.read_process_memory(h, A + 0x1000 - 2, buf, 4);
    EXPECT_EQ(shortened.error, ERROR_PARTIAL_COPY);
    EXPECT_EQ(shortened.copied, 2u);
    EXPECT_EQ(clock.monotonic_now() - t0, std::chrono::milliseconds(1250));
    ASSERT_EQ(fake.read_log().size(), 5u);
    EXPECT_EQ(fake.read_log()[4].address, A + 0x1000 - 2);
    EXPECT_EQ(fake.read_log()[4].copied, 2u);

    std::vector<std::uint64_t> table(4096);
    fake.force_module_count(4097);
    EXPECT_EQ(fake.enum_process_modules_ex(h, table).bytes_needed, 4097u * 8);
    fake.fail_module_query(ERROR_ACCESS_DENIED);
    EXPECT_EQ(fake.enum_process_modules_ex(h, table).error, ERROR_ACCESS_DENIED);
    fake.fail_image_query(ERROR_ACCESS_DENIED);
    EXPECT_EQ(fake.query_full_process_image_name(h).error, ERROR_ACCESS_DENIED);
    fake.fail_times(ERROR_INVALID_PARAMETER);
    EXPECT_EQ(fake.get_process_times(h).error, ERROR_INVALID_PARAMETER);
    EXPECT_EQ(fake.open_handles(), 1u);
    EXPECT_TRUE(fake.close_handle(h));
    EXPECT_EQ(fake.open_handles(), 0u);
    fake.fail_open(ERROR_ACCESS_DENIED);
    EXPECT_EQ(fake.open_process(image.pid, PROCESS_READ_RIGHTS).error, ERROR_ACCESS_DENIED);
}

}  // namespace
}  // namespace platform
