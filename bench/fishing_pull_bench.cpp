// The pull delay of manual fishing, from the moment the capture thread
// queues a gauge event (the pull window open at once), through the whole job
// path (the watch loop's wait on the capture queue, the drain into the
// cast's receipt, the pull candidate, the service's input door with its
// guards and the window's key press), on the real clock. Two ends of it:
// - the call: the job has called the input door for the pull's Space. It is
//   timed at the door's first read of the user's input stamp (the stand-in
//   desktop's first GetLastInputInfo after the wake), which comes after the
//   door's entry (its lock, the rules hold and the opening check), so the
//   figure is an upper bound of the call;
// - the press: the pull's Space goes down on the stand-in desktop, every
//   guard of the door and the window passed.
// Against a bare condition-variable hand-off between two threads, measured
// alternately in the same run: one pull sample, then one hand-off sample.
// The capture stand-in keeps its queue under one lock with a condition
// variable, as the passive capture does; its thread frames the messages and
// cuts them with the fishing stream before queueing them. Counters: p50 and
// p99 of each in microseconds and their ratios to the bare hand-off, and the
// pull's wake-up alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/game_stand_in/fishing_stand_in.hpp"
#include "fixtures/server_messages.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/life/life_service.hpp"
#include "mini_torvek/life/manual_fishing.hpp"
#include "mini_torvek/window/popup_desk.hpp"
#include "mini_torvek/gameio/server_event.hpp"

namespace {

using namespace mini_torvek;
using Steady = std::chrono::steady_clock;
namespace sm = fixtures::server_messages;

// A capture whose consumer blocks on the queue's condition variable, and
// which tells the game thread when the consumer is waiting on an empty queue.
class HandOffCapture final : public CaptureSource {
public:
    void start() override {}
    bool restart() override { return true; }
    void close() override {}
    CaptureSnapshot snapshot() override {
        CaptureSnapshot s;
        s.healthy = true;
        s.reason = "ready";
        s.epoch = 1;
        s.generation = 1;
        s.version = 1;
        return s;
    }
    std::optional<ServerEvent> next_event() override {
        std::lock_guard lock(mutex_);
        return take();
    }
    std::optional<ServerEvent> wait_event(base::Duration timeout, base::Clock&, std::stop_token stop) override {
        // As the passive capture waits: a plain condition variable, woken by
        // a stop request that takes the lock before it notifies.
        const std::stop_callback wake_on_stop(stop, [this] {
            { const std::lock_guard lock(mutex_); }
            changed_.notify_all();
        });
        std::unique_lock lock(mutex_);
        waiting_ = true;
        ++waits_;
        changed_.notify_all();
        changed_.wait_for(lock, timeout, [&] { return !queue_.empty() || stop.stop_requested(); });
        const bool got = !queue_.empty();
        waiting_ = false;
        if (got) taken_at_ = Steady::now();
        return got ? take() : std::nullopt;
    }
    bool wait_ready(std::chrono::milliseconds) override { return true; }
    // As the passive capture keeps them: atomic counts, no lock.
    std::optional<CaptureMarks> marks() override {
        return CaptureMarks{queued_.load(std::memory_order_acquire), 1};
    }
    // When the consumer last woke to an event.
    Steady::time_point taken_at() {
        std::lock_guard lock(mutex_);
        return taken_at_;
    }

    void push(std::vector<ServerEvent> events) {
        {
            std::lock_guard lock(mutex_);
            for (ServerEvent& e : events) queue_.push_back(std::move(e));
            queued_.fetch_add(events.size(), std::memory_order_release);
        }
        changed_.notify_all();
    }
    // Returns once the consumer waits on an empty queue.
    void await_consumer_waiting() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return waiting_ && queue_.empty(); });
    }
    // Returns once the consumer, having gone round its loop since the call,
    // waits on an empty queue again.
    void await_consumer_round() {
        std::unique_lock lock(mutex_);
        const std::uint64_t seen = waits_;
        changed_.wait(lock, [&] { return waiting_ && queue_.empty() && waits_ > seen; });
    }

private:
    std::optional<ServerEvent> take() {
        if (queue_.empty()) return std::nullopt;
        ServerEvent e = std::move(queue_.front());
        queue_.pop_front();
        return e;
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<ServerEvent> queue_;
    std::atomic<std::uint64_t> queued_ = 0;
    bool waiting_ = false;
    std::uint64_t waits_ = 0;  // the consumer's waits so far
    Steady::time_point taken_at_;
};

// The Space presses the program made, as the desktop records them.
struct SpaceLog {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Steady::time_point> downs;
    void add(Steady::time_point at) {
        {
            std::lock_guard lock(mutex);
            downs.push_back(at);
        }
        changed.notify_all();
    }
    // Waits for the nth Space (from 1); false when `stop` turned true.
    bool await(std::size_t n, const std::atomic<bool>& failed) {
        std::unique_lock lock(mutex);
        while (downs.size() < n) {
            if (failed) return false;
            changed.wait_for(lock, std::chrono::milliseconds(100));
        }
        return true;
    }
    Steady::time_point at(std::size_t n) {
        std::lock_guard lock(mutex);
        return downs[n - 1];
    }
};

// The bare hand-off: a consumer blocked on a condition variable takes one
// value from the producer; the plain primitives a two-thread hand-off needs
// (a mutex, a condition variable, a stop flag under the same lock).
class BareHandOff {
public:
    BareHandOff() : consumer_([this] { run(); }) {}
    ~BareHandOff() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        consumer_.join();
    }
    BareHandOff(const BareHandOff&) = delete;
    BareHandOff& operator=(const BareHandOff&) = delete;
    // One sample: waits until the consumer blocks, then hands over.
    double sample_us() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return waiting_; });
        sent_ = Steady::now();
        ready_ = true;
        lock.unlock();
        cv_.notify_all();
        lock.lock();
        cv_.wait(lock, [this] { return done_; });
        done_ = false;
        return std::chrono::duration<double, std::micro>(taken_ - sent_).count();
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        while (true) {
            waiting_ = true;
            cv_.notify_all();
            cv_.wait(lock, [this] { return ready_ || stop_; });
            if (!ready_) return;
            taken_ = Steady::now();
            ready_ = false;
            waiting_ = false;
            done_ = true;
            cv_.notify_all();
        }
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    bool waiting_ = false, ready_ = false, done_ = false, stop_ = false;
    Steady::time_point sent_, taken_;
    std::thread consumer_;  // last: starts once the members above exist
};

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const std::size_t i = std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())));
    return values[i];
}

void fishing_pull_vs_bare_hand_off(benchmark::State& state) {
    fixtures::ActivityTool tool;
    BasicPopupDesk<LifeService> d({}, 0.0, &tool);
    d.g.clock.advance(std::chrono::seconds(30));  // the user has been idle for a while
    d.show_field();
    auto capture = std::make_shared<HandOffCapture>();
    LifeService service({.connector = &tool,
                         .store = &d.store,
                         .clock = &base::system_clock(),
                         .route_runtime = d.runtime,
                         .ui_settings_reader = d.g.reader});
    service.set_capture_factory([capture](std::uint32_t, StreamFactory, EventSink, StateSink) -> std::shared_ptr<CaptureSource> {
        return capture;
    });
    SpaceLog spaces;
    d.g.desktop->listen_inputs([&spaces](const platform::RecordedInput& in) {
        if (in.source == platform::RecordedInput::Source::program && in.kind == platform::RecordedInput::Kind::key &&
            !(in.flags & platform::KEYEVENTF_KEYUP) && in.vk == 32) {
            spaces.add(Steady::now());
        }
    });
    std::atomic<bool> failed{false};
    std::string failure;
    std::jthread worker([&] {
        try {
            service.fishing(std::nullopt);
        } catch (const Cancelled&) {
        } catch (const std::exception& e) {
            failure = e.what();
        }
        failed = true;
        spaces.changed.notify_all();
    });

    // The capture thread: the fishing stream of one connection.
    std::unique_ptr<TcpStream> stream = life::fishing_streams()();
    std::uint32_t seq = 1;
    const auto send = [&](const std::string& bytes) {
        const double wall = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        const double mono = std::chrono::duration<double>(Steady::now().time_since_epoch()).count();
        std::vector<ServerEvent> events = stream->feed(seq, bytes, mono, wall);
        seq += static_cast<std::uint32_t>(bytes.size());
        for (ServerEvent& e : events) stamp_flow(e, "1:1");
        return events;
    };
    send(sm::filler());

    BareHandOff bare;
    const int key_reads_before = d.g.desktop->calls("GetAsyncKeyState");
    std::vector<double> pulls, calls, hand_offs, wakes;
    // The door's first input-stamp read after the gauge. A wait of the job
    // that timed out just before the gauge arms the next press again, and
    // that read comes first; such a sample has no call time.
    std::atomic<Steady::rep> stamp_read{0};
    std::size_t calls_missed = 0;
    std::size_t space = 0;
    for (auto _ : state) {
        // The cast.
        if (!spaces.await(++space, failed)) break;
        capture->push(send(sm::frame(fishing_packets::MODE, sm::fishing_mode_body(false)) +
                           sm::frame(fishing_packets::STATE, sm::fishing_state_body(fishing_packets::WAIT)) +
                           sm::frame(fishing_packets::STATE, sm::fishing_state_body(fishing_packets::BITE))));
        capture->await_consumer_waiting();
        // The gauge comes a while after the cast, on the desktop's clock too
        // (its ticks and input stamps); the job's watch loop goes round its
        // short waits many times in that while, here once.
        d.g.clock.advance(std::chrono::seconds(2));
        capture->await_consumer_round();
        // The gauge, its window open at once; then the pull.
        std::vector<ServerEvent> gauge = send(sm::frame(fishing_packets::GAUGE, sm::fishing_gauge_body(30, 100, 0, 1.5f, 0)));
        stamp_read = 0;
        d.g.desktop->on_call("GetLastInputInfo", 1, [&stamp_read](platform::VirtualDesktop&) {
            stamp_read = Steady::now().time_since_epoch().count();
        });
        const Steady::time_point queued = Steady::now();
        capture->push(std::move(gauge));
        if (!spaces.await(++space, failed)) break;
        pulls.push_back(std::chrono::duration<double, std::micro>(spaces.at(space) - queued).count());
        const Steady::time_point read_at{Steady::duration(stamp_read.load())};
        if (read_at >= capture->taken_at()) {
            calls.push_back(std::chrono::duration<double, std::micro>(read_at - queued).count());
        } else {
            ++calls_missed;
        }
        wakes.push_back(std::chrono::duration<double, std::micro>(capture->taken_at() - queued).count());
        hand_offs.push_back(bare.sample_us());
        capture->push(send(sm::frame(fishing_packets::STATE, sm::fishing_state_body(fishing_packets::SUCCEED))));
    }
    service.stop();
    worker.join();
    if (pulls.empty() || calls.empty()) {
        state.SkipWithError(("no pull was measured: " + failure).c_str());
        return;
    }
    const double p50 = percentile(pulls, 0.50), p99 = percentile(pulls, 0.99);
    const double c50 = percentile(calls, 0.50), c99 = percentile(calls, 0.99);
    const double b50 = percentile(hand_offs, 0.50), b99 = percentile(hand_offs, 0.99);
    state.counters["call_p50_us"] = c50;
    state.counters["call_p99_us"] = c99;
    state.counters["ratio_p50"] = c50 / b50;
    state.counters["ratio_p99"] = c99 / b99;
    state.counters["call_samples_missed"] = static_cast<double>(calls_missed);
    state.counters["pull_p50_us"] = p50;
    state.counters["pull_p99_us"] = p99;
    state.counters["press_ratio_p50"] = p50 / b50;
    state.counters["press_ratio_p99"] = p99 / b99;
    state.counters["bare_p50_us"] = b50;
    state.counters["bare_p99_us"] = b99;
    // Of the pull's delay, the part until the job's thread woke to the gauge
    // (the hand-off itself); the rest is the job's work up to the press.
    state.counters["pull_wake_p50_us"] = percentile(wakes, 0.50);
    state.counters["samples"] = static_cast<double>(pulls.size());
    // The stand-in answers each key-state read under its lock; a cast and a
    // pull read every virtual key's state around each press.
    state.counters["key_state_reads_per_cycle"] =
        static_cast<double>(d.g.desktop->calls("GetAsyncKeyState") - key_reads_before) / static_cast<double>(pulls.size());
}
BENCHMARK(fishing_pull_vs_bare_hand_off)->Iterations(300)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
