// A saver killed at random moments never leaves a torn state.json behind.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "fixtures/temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A bound on the saver's start; it ends as soon as the first save is reported.
constexpr auto FIRST_SAVE_WAIT = std::chrono::seconds(30);

// The crash child with its report pipe: "begin N" and "saved N" lines around
// each save of the counter N.
class Saver {
public:
    explicit Saver(const fs::path& root) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        read_end_ = fds[0];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        std::string exe = STORE_CRASH_CHILD;
        std::string arg = root.string();
        char* args[] = {exe.data(), arg.data(), nullptr};
        const int rc = posix_spawn(&pid_, exe.c_str(), &actions, nullptr, args, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);  // the child holds the only write end: its death ends the reports
        if (rc != 0) throw std::runtime_error("cannot start " + exe);
    }
    ~Saver() {
        if (pid_ > 0) kill_and_reap();
        ::close(read_end_);
    }
    Saver(const Saver&) = delete;
    Saver& operator=(const Saver&) = delete;

    // Reads reports until `until` or the end of the pipe; answers false at
    // the end of the pipe.
    bool read_until(Clock::time_point until) {
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
            pollfd p{read_end_, POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return true;
            char buffer[4096];
            const ssize_t n = ::read(read_end_, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            take(std::string_view(buffer, static_cast<std::size_t>(n)));
        }
    }

    // Reads reports until one completed save has been seen; false on timeout
    // or when the child ended first.
    bool wait_first_save(Clock::duration bound) {
        const auto end = Clock::now() + bound;
        while (last_saved_ < 0 && Clock::now() < end) {
            if (!read_until(std::min(end, Clock::now() + std::chrono::milliseconds(50)))) break;
        }
        return last_saved_ >= 0;
    }

    // Kills the child and collects every report it wrote before dying.
    int kill_and_reap() {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        while (read_until(Clock::now() + std::chrono::seconds(30))) {
        }
        return status;
    }

    long long last_begun() const { return last_begun_; }
    long long last_saved() const { return last_saved_; }
    const std::string& trailing() const { return pending_; }

private:
    void take(std::string_view bytes) {
        pending_.append(bytes);
        for (std::size_t eol; (eol = pending_.find('\n')) != std::string::npos;) {
            std::istringstream line(pending_.substr(0, eol));
            pending_.erase(0, eol + 1);
            std::string what;
            long long n = -1;
            line >> what >> n;
            if (what == "begin") last_begun_ = n;
            if (what == "saved") last_saved_ = n;
        }
    }

    pid_t pid_ = -1;
    int read_end_ = -1;
    std::string pending_;
    long long last_begun_ = -1;
    long long last_saved_ = -1;
};

// A child saving state.json in a loop is killed at random moments once it has
// proven that it saves. The file must always be one whole document, holding
// the last completed save or the one the kill cut short, and its counter never
// goes back. Some kills must land inside a save, before its rename, or the
// test proves nothing.
TEST(StoreCrash, KilledSaverLeavesAWholeDocument) {
    fixtures::TempDir dir;
    const fs::path state = dir.path() / "settings" / "state.json";
    std::mt19937 rng(12345);
    long long last_counter = 0;
    int cut_before_rename = 0;
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Saver saver(dir.path());
        ASSERT_TRUE(saver.wait_first_save(FIRST_SAVE_WAIT))
            << "the saver reported no completed save within " << FIRST_SAVE_WAIT.count() << " s";
        // Any moment after the first save will do; reports are read meanwhile
        // so the child never waits on a full pipe.
        ASSERT_TRUE(saver.read_until(Clock::now() + std::chrono::microseconds(rng() % 20000)))
            << "the saver ended by itself";
        const int status = saver.kill_and_reap();
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;
        ASSERT_EQ(saver.trailing(), "") << "a report line was cut";

        const std::string text = fixtures::read_text(state);
        ASSERT_FALSE(text.empty());
        nlohmann::json doc;
        ASSERT_NO_THROW(doc = base::parse_strict(text));
        const auto& prefs = doc.at("ui_settings");
        ASSERT_TRUE(prefs.is_object());
        EXPECT_EQ(prefs.at("pad").get<std::string>().size(), 100000u);
        const long long counter = prefs.at("counter").get<long long>();
        // The kill fell between saves (last saved), or inside the one begun.
        EXPECT_TRUE(counter == saver.last_saved() || counter == saver.last_begun())
            << counter << " after saved " << saver.last_saved() << ", begun " << saver.last_begun();
        EXPECT_GE(counter, last_counter) << "a later child continues from the saved value";
        if (saver.last_begun() > saver.last_saved() && counter == saver.last_saved()) ++cut_before_rename;
        last_counter = counter;
    }
    RecordProperty("cut_before_rename", cut_before_rename);
    EXPECT_GT(last_counter, 0);
    EXPECT_GT(cut_before_rename, 0) << "no kill landed inside a save, so nothing was proven";
}

}  // namespace
