#include "platform/desktop.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bitset>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace platform {
namespace {

thread_local std::uint32_t last_error = 0;

// Handles of the different kinds live in separate ranges so a mix-up fails.
constexpr HWND FIRST_WINDOW = 0x10010;
constexpr HANDLE FIRST_PROCESS_HANDLE = 0x400;
constexpr HGDIOBJ FIRST_GDI = 0x05000000;
constexpr HDC SCREEN_DC = 0x01000001;
constexpr HHOOK FIRST_HOOK = 0x00C00010;
constexpr HDESK FIRST_DESKTOP = 0x00D00010;
constexpr HANDLE FIRST_TOKEN = 0x00E00010;
constexpr HANDLE CURRENT_PROCESS = static_cast<HANDLE>(-1);
constexpr HMODULE OWN_MODULE = 0x00400000;
constexpr std::uint16_t VK_PACKET = 0xE7;
// Events a hook holds for a thread that never pumps; older ones are dropped.
constexpr std::size_t HOOK_QUEUE_LIMIT = 4096;

std::uint32_t main_thread_of(std::uint32_t pid) { return pid * 4 + 8; }

bool inside(const RECT& r, POINT p) { return p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom; }

RECT intersect(const RECT& a, const RECT& b) {
    RECT r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
           std::min(a.bottom, b.bottom)};
    if (r.right <= r.left || r.bottom <= r.top) return RECT{};
    return r;
}

bool empty(const RECT& r) { return r.right <= r.left || r.bottom <= r.top; }

// What GetClientRect reports of a client: a minimised window's is empty.
RECT client_rect_of(const RECT& client, bool iconic) {
    return iconic ? RECT{} : RECT{0, 0, client.right - client.left, client.bottom - client.top};
}

// Where ClientToScreen moves a point: Windows parks a minimised window far
// outside the screen.
void client_to_screen_of(const RECT& client, bool iconic, POINT& point) {
    point.x += iconic ? -32000 : client.left;
    point.y += iconic ? -32000 : client.top;
}

constexpr std::size_t MAX_FUNCTIONS = 256;

// The names of the stand-in's functions, each given one slot for the life of
// the process. Every stand-in call counts itself and looks for its forced
// failure and its scripted actions; indexing its desktop's records by a slot
// its call site looked up once keeps those lookups free of hashing.
class FunctionNames {
public:
    std::size_t slot(std::string_view name) {
        std::lock_guard lock(mutex_);
        const auto it = slots_.find(name);
        if (it != slots_.end()) return it->second;
        if (names_.size() == MAX_FUNCTIONS) throw std::logic_error("too many stand-in function names");
        names_.emplace_back(name);
        return slots_.emplace(names_.back(), names_.size() - 1).first->second;
    }
    std::string name(std::size_t slot) {
        std::lock_guard lock(mutex_);
        return slot < names_.size() ? names_[slot] : std::string();
    }

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
    };
    std::mutex mutex_;
    std::deque<std::string> names_;  // stable: the map's keys view them
    std::unordered_map<std::string_view, std::size_t, Hash, std::equal_to<>> slots_;
};

FunctionNames& function_names() {
    static FunctionNames names;
    return names;
}

// A function's name as a template argument, so each call site keeps its slot.
template <std::size_t N>
struct FunctionName {
    char text[N];
    constexpr FunctionName(const char (&name)[N]) { std::copy_n(name, N, text); }
};

template <FunctionName name>
std::size_t function_slot() {
    static const std::size_t slot = function_names().slot(std::string_view(name.text, sizeof(name.text) - 1));
    return slot;
}

}  // namespace

Bitmap32Ptr solid_bitmap(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    auto image = std::make_shared<Bitmap32>();
    image->width = width;
    image->height = height;
    image->bgra.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    for (std::size_t i = 0; i < image->bgra.size(); i += 4) {
        image->bgra[i] = b;
        image->bgra[i + 1] = g;
        image->bgra[i + 2] = r;
        image->bgra[i + 3] = 255;
    }
    return image;
}

struct VirtualDesktop::State {
    struct Window {
        WindowDesc desc;
        bool alive = true;
    };
    struct Process {
        std::string image;
        std::uint32_t exit_code = STILL_ACTIVE;
        bool denied = false;
        FILETIME creation = 0;
        std::uint32_t integrity = SECURITY_MANDATORY_MEDIUM_RID;
    };
    // One event waiting for a hook's thread to pump.
    struct HookEvent {
        WPARAM message = 0;
        KBDLLHOOKSTRUCT key;
        MSLLHOOKSTRUCT mouse;
    };
    struct Hook {
        int type = 0;
        HOOKPROC proc = nullptr;
        std::thread::id thread;
        std::deque<HookEvent> queue;
    };
    struct Failure {
        std::uint32_t error = 0;
        int times = -1;
    };
    struct Timed {
        base::MonoTime at;
        std::uint64_t order;
        std::function<void(VirtualDesktop&)> action;
    };
    struct OnCall {
        int nth;
        std::function<void(VirtualDesktop&)> action;
    };
    struct Dc {
        bool memory = false;
        HGDIOBJ selected = 0;  // bitmap selected into a memory context
        HGDIOBJ original = 0;  // the stock object a fresh memory context holds
    };
    struct KeyHold {
        int vk;
        base::MonoTime from, to;
    };

    std::map<HWND, Window> windows;
    std::vector<HWND> z_order;  // top first
    HWND next_window = FIRST_WINDOW;
    std::map<std::uint32_t, Process> processes;
    std::map<HANDLE, std::uint32_t> process_handles;
    // Open process snapshots: their entries and the next one to hand out.
    struct ProcessSnapshot {
        std::vector<std::pair<std::uint32_t, std::string>> entries;
        std::size_t next = 0;
    };
    std::map<HANDLE, ProcessSnapshot> process_snapshots;
    HANDLE next_process_handle = FIRST_PROCESS_HANDLE;
    HWND foreground = 0;
    POINT cursor{};
    bool cursor_stuck = false;
    std::uint32_t accept_limit = 0;
    int accept_limit_times = 0;
    std::ofstream input_log;
    std::vector<std::function<void(const RecordedInput&)>> input_listeners;
    std::map<HHOOK, Hook> hooks;
    int hooks_delivering = 0;  // threads handing events to their procedures now
    HHOOK next_hook = FIRST_HOOK;
    std::map<HDESK, std::string> desktops;  // open desktop handles and their names
    HDESK next_desktop = FIRST_DESKTOP;
    std::string thread_desktop_name = "Default";
    std::string input_desktop_name = "Default";
    std::map<HANDLE, std::optional<std::uint32_t>> tokens;  // token -> pid (nothing: own process)
    HANDLE next_token = FIRST_TOKEN;
    std::uint32_t own_integrity = SECURITY_MANDATORY_MEDIUM_RID;
    int foreground_refusals = 0;
    RECT screen{0, 0, 1920, 1080};
    base::MonoTime tick_origin_time{};
    std::uint32_t tick_origin = 0;
    std::uint32_t current_thread = 0x1000;
    std::set<std::pair<std::uint32_t, std::uint32_t>> attached;
    std::optional<std::intptr_t> dpi_context;
    std::vector<std::uint32_t> allowed_pids;
    // Each function's records, by its slot (see function_slot): how often it
    // was called, its forced failure (none while `times` is 0), the actions
    // tied to its calls, and whether a test removed it.
    struct Function {
        Failure failure{0, 0};
        std::vector<OnCall> on_calls;
        bool missing = false;
    };
    std::vector<Function> functions;
    // The call counts by slot; a pure read may count itself without the lock.
    std::array<std::atomic<int>, MAX_FUNCTIONS> calls{};
    Function& function(std::size_t slot) {
        if (slot >= functions.size()) functions.resize(slot + 1);
        return functions[slot];
    }
    std::vector<Timed> timed;
    std::uint64_t timed_order = 0;
    std::vector<KeyHold> holds;
    std::bitset<0x10000> program_keys;  // keys the program holds down, by virtual key
    bool program_button = false;
    std::vector<RecordedInput> inputs;
    std::optional<base::MonoTime> last_input;
    std::atomic<std::uint32_t> last_input_tick{0};  // GetLastInputInfo's answer, kept with last_input
    std::map<HDC, Dc> dcs;
    // A compatible bitmap: its pixels, rows top-down, blue-green-red-unused.
    struct Surface {
        int width = 0;
        int height = 0;
        std::unique_ptr<std::uint8_t[]> bgra;
    };
    std::map<HGDIOBJ, Surface> bitmaps;
    // Pixel storage of deleted bitmaps by byte size, reused by the next bitmap
    // of that size so repeated captures do not touch fresh memory each time.
    std::map<std::size_t, std::unique_ptr<std::uint8_t[]>> spare_pixels;
    std::set<HGDIOBJ> stock;  // the default bitmaps of memory contexts
    HGDIOBJ next_gdi = FIRST_GDI;
    int screen_dcs = 0;

    // Every view published so far: a reader may still hold an older one.
    std::vector<std::unique_ptr<const View>> views;

    Window* window(HWND h) {
        const auto it = windows.find(h);
        return it == windows.end() || !it->second.alive ? nullptr : &it->second;
    }
    // The window, or null with the invalid-handle error set.
    Window* window_or_error(HWND h) {
        Window* w = window(h);
        if (!w) last_error = ERROR_INVALID_WINDOW_HANDLE;
        return w;
    }

    std::uint32_t tick_at(base::MonoTime t) const {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - tick_origin_time).count();
        return static_cast<std::uint32_t>(static_cast<std::uint64_t>(tick_origin) + static_cast<std::uint64_t>(ms));
    }

    void record(RecordedInput event) {
        event.pointer = cursor;
        inputs.push_back(event);
        if (!last_input || event.at > *last_input) {
            last_input = event.at;
            last_input_tick.store(tick_at(*last_input), std::memory_order_release);
        }
        if (input_log.is_open()) {
            static constexpr const char* KINDS[] = {"cursor", "mouse", "key", "unicode"};
            input_log << (event.source == RecordedInput::Source::program ? "program " : "user ")
                      << KINDS[static_cast<int>(event.kind)] << " flags=" << event.flags << " data=" << event.data
                      << " injected=" << (event.injected ? 1 : 0) << " vk=" << event.vk << " x=" << event.pointer.x
                      << " y=" << event.pointer.y << '\n';
            input_log.flush();
        }
        for (const auto& listener : input_listeners) listener(event);
        feed_hooks(event);
    }

    // Queues the event for every low-level hook of its kind (the cursor
    // calls of the older input path reach no hook).
    void feed_hooks(const RecordedInput& event) {
        if (event.kind == RecordedInput::Kind::cursor) return;
        const bool keyboard = event.kind != RecordedInput::Kind::mouse;
        HookEvent queued;
        const auto time = tick_at(event.at);
        if (keyboard) {
            queued.message = (event.flags & KEYEVENTF_KEYUP) ? WM_KEYUP : WM_KEYDOWN;
            queued.key.vkCode = event.kind == RecordedInput::Kind::unicode ? VK_PACKET : event.vk;
            queued.key.scanCode = event.unit;
            queued.key.flags = event.injected ? LLKHF_INJECTED : 0;
            queued.key.time = time;
            queued.key.dwExtraInfo = event.extra;
        } else {
            queued.message = (event.flags & MOUSEEVENTF_LEFTDOWN) ? WM_LBUTTONDOWN
                             : (event.flags & MOUSEEVENTF_LEFTUP) ? WM_LBUTTONUP
                             : (event.flags & MOUSEEVENTF_WHEEL)  ? WM_MOUSEWHEEL
                                                                  : WM_MOUSEMOVE;
            queued.mouse.pt = cursor;
            queued.mouse.mouseData = (event.flags & MOUSEEVENTF_WHEEL) ? static_cast<std::uint32_t>(event.data) << 16 : 0;
            queued.mouse.flags = event.injected ? LLMHF_INJECTED : 0;
            queued.mouse.time = time;
            queued.mouse.dwExtraInfo = event.extra;
        }
        for (auto& [handle, hook] : hooks) {
            if ((hook.type == WH_KEYBOARD_LL) != keyboard) continue;
            if (hook.queue.size() >= HOOK_QUEUE_LIMIT) hook.queue.pop_front();
            hook.queue.push_back(queued);
        }
    }

    bool key_held_by_user(int vk, base::MonoTime now) const {
        return std::any_of(holds.begin(), holds.end(),
                           [&](const KeyHold& h) { return h.vk == vk && now >= h.from && now < h.to; });
    }

    // The top visible, non-minimised window under a desktop point.
    HWND window_at(POINT p) const {
        for (HWND h : z_order) {
            const auto& w = windows.at(h);
            if (w.alive && w.desc.visible && !w.desc.iconic && inside(w.desc.client, p)) return h;
        }
        return 0;
    }

    // Composes the desktop pixels of `area` in z-order into `target`, the
    // area's top-left pixel landing at (dx, dy).
    void compose(const RECT& area, std::uint8_t* target, int target_width, int dx, int dy) const {
        // The desktop's own background is black where no window lies; when
        // one window covers the whole area, every pixel is written anyway.
        const bool covered = std::any_of(z_order.begin(), z_order.end(), [&](HWND h) {
            const auto& w = windows.at(h);
            const RECT c = intersect(area, w.desc.client);
            return w.alive && w.desc.visible && !w.desc.iconic && c.left == area.left && c.top == area.top &&
                   c.right == area.right && c.bottom == area.bottom;
        });
        if (!covered) {
            for (int y = area.top; y < area.bottom; ++y) {
                std::uint8_t* p = target + (static_cast<std::size_t>(y - area.top + dy) * target_width + dx) * 4;
                std::fill(p, p + static_cast<std::size_t>(area.right - area.left) * 4, std::uint8_t{0});
            }
        }
        for (auto it = z_order.rbegin(); it != z_order.rend(); ++it) {
            const auto& w = windows.at(*it);
            if (!w.alive || !w.desc.visible || w.desc.iconic) continue;
            const RECT part = intersect(area, w.desc.client);
            if (empty(part)) continue;
            const Bitmap32* frame = w.desc.frame.get();
            const int cw = w.desc.client.right - w.desc.client.left;
            const int ch = w.desc.client.bottom - w.desc.client.top;
            const bool usable = frame && frame->width == cw && frame->height == ch;
            for (int y = part.top; y < part.bottom; ++y) {
                std::uint8_t* out =
                    target + (static_cast<std::size_t>(y - area.top + dy) * target_width + (part.left - area.left + dx)) * 4;
                const int n = part.right - part.left;
                if (usable) {
                    const std::uint8_t* in =
                        frame->bgra.data() + (static_cast<std::size_t>(y - w.desc.client.top) * frame->width +
                                              (part.left - w.desc.client.left)) * 4;
                    std::memcpy(out, in, static_cast<std::size_t>(n) * 4);
                } else {
                    for (int x = 0; x < n; ++x) {
                        out[x * 4] = w.desc.fill[2];
                        out[x * 4 + 1] = w.desc.fill[1];
                        out[x * 4 + 2] = w.desc.fill[0];
                        out[x * 4 + 3] = 255;
                    }
                }
            }
        }
    }
};

// What the pure reads answer from without the lock: the live windows'
// rectangles and minimised state, the foreground and the tick origin. Never
// changed once published; every change publishes a new one.
struct VirtualDesktop::View {
    struct Window {
        HWND handle = 0;
        RECT client;
        bool iconic = false;
    };
    std::vector<Window> windows;  // live ones, by handle
    HWND foreground = 0;
    base::MonoTime tick_origin_time{};
    std::uint32_t tick_origin = 0;

    const Window* window(HWND h) const {
        const auto it = std::lower_bound(windows.begin(), windows.end(), h,
                                         [](const Window& w, HWND handle) { return w.handle < handle; });
        return it == windows.end() || it->handle != h ? nullptr : &*it;
    }
    const Window* window_or_error(HWND h) const {
        const Window* w = window(h);
        if (!w) last_error = ERROR_INVALID_WINDOW_HANDLE;
        return w;
    }
    std::uint32_t tick_at(base::MonoTime t) const {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - tick_origin_time).count();
        return static_cast<std::uint32_t>(static_cast<std::uint64_t>(tick_origin) + static_cast<std::uint64_t>(ms));
    }
};

VirtualDesktop::VirtualDesktop(base::Clock& clock) : clock_(clock), state_(std::make_unique<State>()) {
    state_->tick_origin_time = clock_.monotonic_now();
    state_->tick_origin = 1'000'000;
    state_->last_input_tick.store(state_->tick_at(state_->tick_origin_time));
    publish();
}

void VirtualDesktop::publish() {
    const State& s = *state_;
    auto view = std::make_unique<View>();
    for (const auto& [handle, w] : s.windows) {  // the map keeps them by handle
        if (w.alive) view->windows.push_back(View::Window{handle, w.desc.client, w.desc.iconic});
    }
    view->foreground = s.foreground;
    view->tick_origin_time = s.tick_origin_time;
    view->tick_origin = s.tick_origin;
    view_.store(view.get(), std::memory_order_release);
    state_->views.push_back(std::move(view));
}

void VirtualDesktop::settle() {
    const State& s = *state_;
    bool quiet = s.timed.empty();
    for (const State::Function& f : s.functions) {
        if (!quiet) break;
        quiet = f.failure.times == 0 && f.on_calls.empty() && !f.missing;
    }
    quiet_.store(quiet);
}

const VirtualDesktop::View* VirtualDesktop::read(std::size_t function, std::unique_lock<std::recursive_mutex>& lock) {
    if (quiet_.load()) {
        const int n = state_->calls[function].fetch_add(1) + 1;
        // Something was scripted meanwhile: this call takes its turn with it.
        if (quiet_.load()) return view_.load(std::memory_order_acquire);
        lock = std::unique_lock(mutex_);
        run_due(function, n);
        return nullptr;
    }
    lock = enter(function);
    return nullptr;
}

VirtualDesktop::~VirtualDesktop() = default;

std::unique_lock<std::recursive_mutex> VirtualDesktop::enter(std::size_t function) {
    std::unique_lock lock(mutex_);
    State& s = *state_;
    if (s.function(function).missing) {
        throw std::logic_error("the program called a missing system function: " + function_names().name(function));
    }
    run_due(function, s.calls[function].fetch_add(1) + 1);
    return lock;
}

void VirtualDesktop::run_due(std::size_t function, int n) {
    State& s = *state_;
    s.function(function);
    const bool scripted = !s.timed.empty() || !s.functions[function].on_calls.empty();
    // Timed events first, in time order, then the ones tied to this call.
    if (!s.timed.empty()) {
        const auto now = clock_.monotonic_now();
        while (true) {
            auto due = std::min_element(s.timed.begin(), s.timed.end(), [](const State::Timed& a, const State::Timed& b) {
                return a.at != b.at ? a.at < b.at : a.order < b.order;
            });
            if (due == s.timed.end() || due->at > now) break;
            auto action = std::move(due->action);
            s.timed.erase(due);
            action(*this);
        }
    }
    // An action may call into the desktop and so grow the records: each
    // step looks its function up again.
    for (std::size_t i = 0; i < s.functions[function].on_calls.size();) {
        auto& list = s.functions[function].on_calls;
        if (list[i].nth != n) {
            ++i;
            continue;
        }
        auto action = std::move(list[i].action);
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
        action(*this);
    }
    if (scripted) settle();
}

bool VirtualDesktop::forced_failure(std::size_t function) {
    State::Failure& failure = state_->function(function).failure;
    if (failure.times == 0) return false;
    if (failure.times > 0 && --failure.times == 0) settle();
    last_error = failure.error;
    return true;
}

std::uint32_t VirtualDesktop::get_last_error() const { return last_error; }

bool VirtualDesktop::has_function(std::string_view name) { return has_functions({name}); }

bool VirtualDesktop::has_functions(std::initializer_list<std::string_view> names) {
    // The program asks before most calls; until a test removes a function
    // every one exists, and the answer needs neither the lock nor the names.
    if (!any_missing_.load(std::memory_order_acquire)) return true;
    std::lock_guard lock(mutex_);
    for (const std::string_view name : names) {
        if (state_->function(function_names().slot(name)).missing) return false;
    }
    return true;
}

std::vector<HWND> VirtualDesktop::enum_windows() {
    auto lock = enter(function_slot<"EnumWindows">());
    std::vector<HWND> out;
    for (HWND h : state_->z_order) {
        if (state_->window(h)) out.push_back(h);
    }
    return out;
}

bool VirtualDesktop::is_window(HWND window) {
    std::unique_lock<std::recursive_mutex> lock;
    if (const View* view = read(function_slot<"IsWindow">(), lock)) return view->window(window) != nullptr;
    return state_->window(window) != nullptr;
}

bool VirtualDesktop::is_window_visible(HWND window) {
    auto lock = enter(function_slot<"IsWindowVisible">());
    const auto* w = state_->window(window);
    return w && w->desc.visible;
}

bool VirtualDesktop::is_iconic(HWND window) {
    std::unique_lock<std::recursive_mutex> lock;
    if (const View* view = read(function_slot<"IsIconic">(), lock)) {
        const View::Window* w = view->window(window);
        return w && w->iconic;
    }
    const auto* w = state_->window(window);
    return w && w->desc.iconic;
}

std::string VirtualDesktop::get_window_text(HWND window) {
    auto lock = enter(function_slot<"GetWindowTextW">());
    const auto* w = state_->window(window);
    return w ? w->desc.title.substr(0, 255) : std::string();
}

std::string VirtualDesktop::get_class_name(HWND window) {
    auto lock = enter(function_slot<"GetClassNameW">());
    const auto* w = state_->window(window);
    return w ? w->desc.class_name.substr(0, 255) : std::string();
}

std::uint32_t VirtualDesktop::get_window_thread_process_id(HWND window, std::uint32_t* pid) {
    auto lock = enter(function_slot<"GetWindowThreadProcessId">());
    const auto* w = state_->window(window);
    if (!w || forced_failure(function_slot<"GetWindowThreadProcessId">())) {
        if (!w) last_error = ERROR_INVALID_WINDOW_HANDLE;
        return 0;
    }
    if (pid) *pid = w->desc.pid;
    return w->desc.thread;
}

HANDLE VirtualDesktop::open_process(std::uint32_t access, std::uint32_t pid) {
    auto lock = enter(function_slot<"OpenProcess">());
    if (forced_failure(function_slot<"OpenProcess">())) return 0;
    if (access != PROCESS_QUERY_LIMITED_INFORMATION) {
        last_error = ERROR_ACCESS_DENIED;
        return 0;
    }
    const auto it = state_->processes.find(pid);
    if (it == state_->processes.end()) {
        last_error = ERROR_INVALID_PARAMETER;
        return 0;
    }
    if (it->second.denied) {
        last_error = ERROR_ACCESS_DENIED;
        return 0;
    }
    const HANDLE h = state_->next_process_handle;
    state_->next_process_handle += 4;
    state_->process_handles[h] = pid;
    return h;
}

std::optional<std::string> VirtualDesktop::query_full_process_image_name(HANDLE process) {
    auto lock = enter(function_slot<"QueryFullProcessImageNameW">());
    if (forced_failure(function_slot<"QueryFullProcessImageNameW">())) return std::nullopt;
    const auto it = state_->process_handles.find(process);
    if (it == state_->process_handles.end()) {
        last_error = ERROR_INVALID_HANDLE;
        return std::nullopt;
    }
    return state_->processes.at(it->second).image;
}

bool VirtualDesktop::get_exit_code_process(HANDLE process, std::uint32_t* code) {
    auto lock = enter(function_slot<"GetExitCodeProcess">());
    if (forced_failure(function_slot<"GetExitCodeProcess">())) return false;
    const auto it = state_->process_handles.find(process);
    if (it == state_->process_handles.end()) {
        last_error = ERROR_INVALID_HANDLE;
        return false;
    }
    if (code) *code = state_->processes.at(it->second).exit_code;
    return true;
}

bool VirtualDesktop::close_handle(HANDLE handle) {
    auto lock = enter(function_slot<"CloseHandle">());
    if (state_->process_handles.erase(handle) == 0 && state_->tokens.erase(handle) == 0 &&
        state_->process_snapshots.erase(handle) == 0) {
        last_error = ERROR_INVALID_HANDLE;
        return false;
    }
    return true;
}

HANDLE VirtualDesktop::create_toolhelp32_snapshot(std::uint32_t flags, std::uint32_t) {
    auto lock = enter(function_slot<"CreateToolhelp32Snapshot">());
    if (forced_failure(function_slot<"CreateToolhelp32Snapshot">()) || flags != TH32CS_SNAPPROCESS) {
        if (flags != TH32CS_SNAPPROCESS) last_error = ERROR_INVALID_PARAMETER;
        return INVALID_HANDLE_VALUE;
    }
    State::ProcessSnapshot snapshot;
    for (const auto& [pid, process] : state_->processes) {
        if (process.exit_code != STILL_ACTIVE) continue;
        const auto slash = process.image.find_last_of("\\/");
        snapshot.entries.emplace_back(pid, slash == std::string::npos ? process.image : process.image.substr(slash + 1));
    }
    const HANDLE h = state_->next_process_handle;
    state_->next_process_handle += 4;
    state_->process_snapshots[h] = std::move(snapshot);
    return h;
}

bool VirtualDesktop::process32_first_w(HANDLE snapshot, PROCESSENTRY32W* entry) {
    auto lock = enter(function_slot<"Process32FirstW">());
    if (forced_failure(function_slot<"Process32FirstW">())) return false;
    const auto it = state_->process_snapshots.find(snapshot);
    if (it == state_->process_snapshots.end() || !entry || entry->dwSize == 0) {
        last_error = it == state_->process_snapshots.end() ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER;
        return false;
    }
    it->second.next = 0;
    if (it->second.entries.empty()) {
        last_error = ERROR_NO_MORE_FILES;
        return false;
    }
    entry->th32ProcessID = it->second.entries[0].first;
    entry->szExeFile = it->second.entries[0].second;
    it->second.next = 1;
    return true;
}

bool VirtualDesktop::process32_next_w(HANDLE snapshot, PROCESSENTRY32W* entry) {
    auto lock = enter(function_slot<"Process32NextW">());
    if (forced_failure(function_slot<"Process32NextW">())) return false;
    const auto it = state_->process_snapshots.find(snapshot);
    if (it == state_->process_snapshots.end() || !entry) {
        last_error = ERROR_INVALID_HANDLE;
        return false;
    }
    if (it->second.next >= it->second.entries.size()) {
        last_error = ERROR_NO_MORE_FILES;
        return false;
    }
    entry->th32ProcessID = it->second.entries[it->second.next].first;
    entry->szExeFile = it->second.entries[it->second.next].second;
    ++it->second.next;
    return true;
}

int VirtualDesktop::open_process_snapshots() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(state_->process_snapshots.size());
}

bool VirtualDesktop::allow_set_foreground_window(std::uint32_t pid) {
    auto lock = enter(function_slot<"AllowSetForegroundWindow">());
    if (forced_failure(function_slot<"AllowSetForegroundWindow">())) return false;
    state_->allowed_pids.push_back(pid);
    return true;
}

HWND VirtualDesktop::get_foreground_window() {
    std::unique_lock<std::recursive_mutex> lock;
    if (const View* view = read(function_slot<"GetForegroundWindow">(), lock)) {
        return view->window(view->foreground) ? view->foreground : 0;
    }
    return state_->window(state_->foreground) ? state_->foreground : 0;
}

bool VirtualDesktop::set_foreground_window(HWND window) {
    auto lock = enter(function_slot<"SetForegroundWindow">());
    if (forced_failure(function_slot<"SetForegroundWindow">())) return false;
    if (!state_->window(window)) {
        last_error = ERROR_INVALID_WINDOW_HANDLE;
        return false;
    }
    if (state_->foreground_refusals > 0) {
        --state_->foreground_refusals;
        return false;
    }
    state_->foreground = window;
    auto& z = state_->z_order;
    z.erase(std::find(z.begin(), z.end(), window));
    z.insert(z.begin(), window);
    publish();
    return true;
}

bool VirtualDesktop::show_window_async(HWND window, int command) {
    auto lock = enter(function_slot<"ShowWindowAsync">());
    auto* w = state_->window(window);
    if (!w || forced_failure(function_slot<"ShowWindowAsync">())) return false;
    const bool was_visible = w->desc.visible;
    if (command == SW_RESTORE) w->desc.iconic = false;
    if (command == SW_MINIMIZE) w->desc.iconic = true;
    publish();
    return was_visible;
}

bool VirtualDesktop::bring_window_to_top(HWND window) {
    auto lock = enter(function_slot<"BringWindowToTop">());
    if (!state_->window(window) || forced_failure(function_slot<"BringWindowToTop">())) return false;
    auto& z = state_->z_order;
    z.erase(std::find(z.begin(), z.end(), window));
    z.insert(z.begin(), window);
    return true;
}

bool VirtualDesktop::attach_thread_input(std::uint32_t from, std::uint32_t to, bool attach) {
    auto lock = enter(function_slot<"AttachThreadInput">());
    if (forced_failure(function_slot<"AttachThreadInput">())) return false;
    if (attach) {
        state_->attached.insert({from, to});
        return true;
    }
    if (state_->attached.erase({from, to}) == 0) {
        last_error = ERROR_INVALID_PARAMETER;
        return false;
    }
    return true;
}

bool VirtualDesktop::peek_message(HWND, std::uint32_t, std::uint32_t, std::uint32_t) {
    { auto lock = enter(function_slot<"PeekMessageW">()); }
    // Hooks run inside the message calls of their thread; no posted message
    // is ever waiting on this desktop.
    deliver_hooks();
    return false;
}

void VirtualDesktop::deliver_hooks() {
    struct Due {
        HOOKPROC proc;
        int type;
        State::HookEvent event;
    };
    std::vector<Due> due;
    {
        std::lock_guard lock(mutex_);
        for (auto& [handle, hook] : state_->hooks) {
            if (hook.thread != std::this_thread::get_id()) continue;
            for (const auto& event : hook.queue) due.push_back(Due{hook.proc, hook.type, event});
            hook.queue.clear();
        }
        if (due.empty()) return;
        ++state_->hooks_delivering;
    }
    for (auto& d : due) {
        const LPARAM record = d.type == WH_KEYBOARD_LL ? reinterpret_cast<LPARAM>(&d.event.key)
                                                       : reinterpret_cast<LPARAM>(&d.event.mouse);
        d.proc(HC_ACTION, d.event.message, record);
    }
    {
        std::lock_guard lock(mutex_);
        --state_->hooks_delivering;
    }
    hooks_delivered_.notify_all();
}

void VirtualDesktop::wait_hooks_delivered() {
    auto lock = enter(function_slot<"(inputs)">());
    const auto me = std::this_thread::get_id();
    // Unhooking drops a hook's queue, so a monitor that closes meanwhile
    // ends the wait as well.
    hooks_delivered_.wait(lock, [&] {
        if (state_->hooks_delivering > 0) return false;
        return std::all_of(state_->hooks.begin(), state_->hooks.end(),
                           [&](const auto& entry) { return entry.second.thread == me || entry.second.queue.empty(); });
    });
}

HHOOK VirtualDesktop::set_windows_hook_ex(int id_hook, HOOKPROC proc, HMODULE module, std::uint32_t thread) {
    auto lock = enter(function_slot<"SetWindowsHookExW">());
    if (forced_failure(function_slot<"SetWindowsHookExW">())) return 0;
    if ((id_hook != WH_KEYBOARD_LL && id_hook != WH_MOUSE_LL) || proc == nullptr || thread != 0 ||
        module != OWN_MODULE) {
        last_error = ERROR_INVALID_PARAMETER;
        return 0;
    }
    const HHOOK h = state_->next_hook;
    state_->next_hook += 4;
    state_->hooks[h] = State::Hook{id_hook, proc, std::this_thread::get_id(), {}};
    return h;
}

bool VirtualDesktop::unhook_windows_hook_ex(HHOOK hook) {
    auto lock = enter(function_slot<"UnhookWindowsHookEx">());
    if (state_->hooks.erase(hook) == 0) {
        last_error = ERROR_INVALID_HANDLE;
        return false;
    }
    hooks_delivered_.notify_all();
    return true;
}

LRESULT VirtualDesktop::call_next_hook_ex(HHOOK, int, WPARAM, LPARAM) {
    auto lock = enter(function_slot<"CallNextHookEx">());
    return 0;
}

HMODULE VirtualDesktop::get_module_handle() {
    auto lock = enter(function_slot<"GetModuleHandleW">());
    return OWN_MODULE;
}

bool VirtualDesktop::get_process_times(HANDLE process, FILETIME* creation) {
    auto lock = enter(function_slot<"GetProcessTimes">());
    if (forced_failure(function_slot<"GetProcessTimes">())) return false;
    const auto it = state_->process_handles.find(process);
    if (it == state_->process_handles.end() || creation == nullptr) {
        last_error = ERROR_INVALID_HANDLE;
        return false;
    }
    *creation = state_->processes.at(it->second).creation;
    return true;
}

HDESK VirtualDesktop::get_thread_desktop(std::uint32_t) {
    auto lock = enter(function_slot<"GetThreadDesktop">());
    if (forced_failure(function_slot<"GetThreadDesktop">())) return 0;
    const HDESK h = state_->next_desktop;
    state_->next_desktop += 4;
    state_->desktops[h] = state_->thread_desktop_name;
    return h;
}

HDESK VirtualDesktop::open_input_desktop(std::uint32_t, bool, std::uint32_t access) {
    auto lock = enter(function_slot<"OpenInputDesktop">());
    if (forced_failure(function_slot<"OpenInputDesktop">())) return 0;
    if (access != DESKTOP_READOBJECTS) {
        last_error = ERROR_ACCESS_DENIED;
        return 0;
    }
    const HDESK h = state_->next_desktop;
    state_->next_desktop += 4;
    state_->desktops[h] = state_->input_desktop_name;
    return h;
}

std::optional<std::string> VirtualDesktop::get_user_object_name(HDESK desktop) {
    auto lock = enter(function_slot<"GetUserObjectInformationW">());
    if (forced_failure(function_slot<"GetUserObjectInformationW">())) return std::nullopt;
    const auto it = state_->desktops.find(desktop);
    if (it == state_->desktops.end() || it->second.empty()) {
        last_error = ERROR_INVALID_HANDLE;
        return std::nullopt;
    }
    return it->second.substr(0, 511);
}

bool VirtualDesktop::close_desktop(HDESK desktop) {
    auto lock = enter(function_slot<"CloseDesktop">());
    return state_->desktops.erase(desktop) != 0;
}

HANDLE VirtualDesktop::get_current_process() {
    auto lock = enter(function_slot<"GetCurrentProcess">());
    return CURRENT_PROCESS;
}

bool VirtualDesktop::open_process_token(HANDLE process, std::uint32_t access, HANDLE* token) {
    auto lock = enter(function_slot<"OpenProcessToken">());
    if (forced_failure(function_slot<"OpenProcessToken">())) return false;
    std::optional<std::uint32_t> pid;
    if (process != CURRENT_PROCESS) {
        const auto it = state_->process_handles.find(process);
        if (it == state_->process_handles.end()) {
            last_error = ERROR_INVALID_HANDLE;
            return false;
        }
        pid = it->second;
    }
    if (access != TOKEN_QUERY || token == nullptr) {
        last_error = ERROR_ACCESS_DENIED;
        return false;
    }
    *token = state_->next_token;
    state_->next_token += 4;
    state_->tokens[*token] = pid;
    return true;
}

std::optional<std::uint32_t> VirtualDesktop::get_token_integrity_level(HANDLE token) {
    auto lock = enter(function_slot<"GetTokenInformation">());
    if (forced_failure(function_slot<"GetTokenInformation">())) return std::nullopt;
    const auto it = state_->tokens.find(token);
    if (it == state_->tokens.end()) {
        last_error = ERROR_INVALID_HANDLE;
        return std::nullopt;
    }
    if (!it->second) return state_->own_integrity;
    return state_->processes.at(*it->second).integrity;
}

std::uint32_t VirtualDesktop::get_current_thread_id() {
    auto lock = enter(function_slot<"GetCurrentThreadId">());
    return state_->current_thread;
}

bool VirtualDesktop::set_process_dpi_awareness_context(std::intptr_t context) {
    auto lock = enter(function_slot<"SetProcessDpiAwarenessContext">());
    if (forced_failure(function_slot<"SetProcessDpiAwarenessContext">())) return false;
    state_->dpi_context = context;
    return true;
}

bool VirtualDesktop::get_client_rect(HWND window, RECT* rect) {
    std::unique_lock<std::recursive_mutex> lock;
    if (const View* view = read(function_slot<"GetClientRect">(), lock)) {
        const View::Window* w = view->window_or_error(window);
        if (w) *rect = client_rect_of(w->client, w->iconic);
        return w != nullptr;
    }
    const auto* w = state_->window_or_error(window);
    if (!w || forced_failure(function_slot<"GetClientRect">())) return false;
    *rect = client_rect_of(w->desc.client, w->desc.iconic);
    return true;
}

bool VirtualDesktop::client_to_screen(HWND window, POINT* point) {
    std::unique_lock<std::recursive_mutex> lock;
    if (const View* view = read(function_slot<"ClientToScreen">(), lock)) {
        const View::Window* w = view->window_or_error(window);
        if (w) client_to_screen_of(w->client, w->iconic, *point);
        return w != nullptr;
    }
    const auto* w = state_->window_or_error(window);
    if (!w || forced_failure(function_slot<"ClientToScreen">())) return false;
    client_to_screen_of(w->desc.client, w->desc.iconic, *point);
    return true;
}

HWND VirtualDesktop::window_from_point(POINT point) {
    auto lock = enter(function_slot<"WindowFromPoint">());
    return state_->window_at(point);
}

HWND VirtualDesktop::get_ancestor(HWND window, std::uint32_t flags) {
    auto lock = enter(function_slot<"GetAncestor">());
    const auto* w = state_->window(window);
    if (!w || flags != GA_ROOT) return 0;
    return w->desc.root != 0 ? w->desc.root : window;
}

bool VirtualDesktop::set_cursor_pos(int x, int y) {
    auto lock = enter(function_slot<"SetCursorPos">());
    if (forced_failure(function_slot<"SetCursorPos">())) return false;
    if (!state_->cursor_stuck) state_->cursor = POINT{x, y};
    RecordedInput event;
    event.at = clock_.monotonic_now();
    event.kind = RecordedInput::Kind::cursor;
    state_->record(event);
    state_->inputs.back().pointer = POINT{x, y};
    return true;
}

bool VirtualDesktop::get_cursor_pos(POINT* point) {
    auto lock = enter(function_slot<"GetCursorPos">());
    if (forced_failure(function_slot<"GetCursorPos">())) return false;
    *point = state_->cursor;
    return true;
}

void VirtualDesktop::mouse_event(std::uint32_t flags, std::uint32_t, std::uint32_t, std::uint32_t data,
                                 std::uintptr_t extra) {
    auto lock = enter(function_slot<"mouse_event">());
    if (flags & MOUSEEVENTF_LEFTDOWN) state_->program_button = true;
    if (flags & MOUSEEVENTF_LEFTUP) state_->program_button = false;
    RecordedInput event;
    event.at = clock_.monotonic_now();
    event.kind = RecordedInput::Kind::mouse;
    event.flags = flags;
    event.data = static_cast<std::int32_t>(data);
    event.extra = extra;
    event.injected = true;
    state_->record(event);
}

void VirtualDesktop::keybd_event(std::uint8_t vk, std::uint8_t, std::uint32_t flags, std::uintptr_t extra) {
    auto lock = enter(function_slot<"keybd_event">());
    if (flags & KEYEVENTF_KEYUP) {
        state_->program_keys.reset(vk);
    } else {
        state_->program_keys.set(vk);
    }
    RecordedInput event;
    event.at = clock_.monotonic_now();
    event.kind = RecordedInput::Kind::key;
    event.flags = flags;
    event.vk = vk;
    event.extra = extra;
    event.injected = true;
    state_->record(event);
}

std::uint32_t VirtualDesktop::send_input(std::uint32_t count, const INPUT* inputs, int size) {
    auto lock = enter(function_slot<"SendInput">());
    if (forced_failure(function_slot<"SendInput">())) return 0;
    if (size != static_cast<int>(sizeof(INPUT)) || inputs == nullptr) {
        last_error = ERROR_INVALID_PARAMETER;
        return 0;
    }
    State& s = *state_;
    if (s.accept_limit_times != 0) {
        if (s.accept_limit_times > 0) --s.accept_limit_times;
        count = std::min(count, s.accept_limit);
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        const INPUT& in = inputs[i];
        RecordedInput event;
        event.at = clock_.monotonic_now();
        event.injected = true;
        if (in.type == INPUT_KEYBOARD) {
            event.kind = (in.ki.dwFlags & KEYEVENTF_UNICODE) ? RecordedInput::Kind::unicode : RecordedInput::Kind::key;
            event.flags = in.ki.dwFlags;
            event.vk = in.ki.wVk;
            event.unit = in.ki.wScan;
            event.extra = in.ki.dwExtraInfo;
            if (event.kind == RecordedInput::Kind::key) {
                if (in.ki.dwFlags & KEYEVENTF_KEYUP) {
                    s.program_keys.reset(in.ki.wVk);
                } else {
                    s.program_keys.set(in.ki.wVk);
                }
            }
        } else {
            const std::uint32_t flags = in.mi.dwFlags;
            event.kind = RecordedInput::Kind::mouse;
            event.flags = flags;
            event.data = static_cast<std::int32_t>(in.mi.mouseData);
            event.extra = in.mi.dwExtraInfo;
            // An absolute move lands on the pixel the normalised 0..65535
            // coordinates name over the virtual screen (or the primary
            // monitor, which here is the same rectangle).
            if ((flags & MOUSEEVENTF_MOVE) && (flags & MOUSEEVENTF_ABSOLUTE) && !s.cursor_stuck) {
                const RECT& screen = s.screen;
                const std::int64_t w = screen.right - screen.left;
                const std::int64_t h = screen.bottom - screen.top;
                s.cursor = POINT{static_cast<std::int32_t>(screen.left + static_cast<std::int64_t>(in.mi.dx) * w / 65536),
                                 static_cast<std::int32_t>(screen.top + static_cast<std::int64_t>(in.mi.dy) * h / 65536)};
            }
            if (flags & MOUSEEVENTF_LEFTDOWN) s.program_button = true;
            if (flags & MOUSEEVENTF_LEFTUP) s.program_button = false;
        }
        s.record(event);
    }
    return count;
}

bool VirtualDesktop::get_last_input_info(LASTINPUTINFO* info) {
    std::unique_lock<std::recursive_mutex> lock;
    if (read(function_slot<"GetLastInputInfo">(), lock)) {
        if (info == nullptr || info->cbSize != sizeof(LASTINPUTINFO)) return false;
        info->dwTime = state_->last_input_tick.load(std::memory_order_acquire);
        return true;
    }
    if (forced_failure(function_slot<"GetLastInputInfo">()) || info == nullptr || info->cbSize != sizeof(LASTINPUTINFO)) return false;
    info->dwTime = state_->tick_at(state_->last_input.value_or(state_->tick_origin_time));
    return true;
}

std::uint32_t VirtualDesktop::get_tick_count() {
    std::unique_lock<std::recursive_mutex> lock;
    if (const View* view = read(function_slot<"GetTickCount">(), lock)) return view->tick_at(clock_.monotonic_now());
    return state_->tick_at(clock_.monotonic_now());
}

std::int16_t VirtualDesktop::get_async_key_state(int vk) {
    auto lock = enter(function_slot<"GetAsyncKeyState">());
    if (vk <= 0 || vk > 254) return 0;
    // A held-key scan asks for every key in turn: the clock is read only
    // when the scripted user holds some key.
    bool held = state_->program_keys.test(static_cast<std::size_t>(vk)) ||
                (!state_->holds.empty() && state_->key_held_by_user(vk, clock_.monotonic_now()));
    if (vk == VK_LBUTTON && state_->program_button) held = true;
    return held ? static_cast<std::int16_t>(0x8000) : 0;
}

HDC VirtualDesktop::get_dc(HWND window) {
    auto lock = enter(function_slot<"GetDC">());
    if (window != 0 || forced_failure(function_slot<"GetDC">())) return 0;
    ++state_->screen_dcs;
    return SCREEN_DC;
}

int VirtualDesktop::release_dc(HWND, HDC dc) {
    auto lock = enter(function_slot<"ReleaseDC">());
    if (dc != SCREEN_DC || state_->screen_dcs == 0) return 0;
    --state_->screen_dcs;
    return 1;
}

int VirtualDesktop::get_system_metrics(int index) {
    auto lock = enter(function_slot<"GetSystemMetrics">());
    if (forced_failure(function_slot<"GetSystemMetrics">())) return 0;
    const RECT& s = state_->screen;
    switch (index) {
        case SM_XVIRTUALSCREEN: return s.left;
        case SM_YVIRTUALSCREEN: return s.top;
        case SM_CXVIRTUALSCREEN: return s.right - s.left;
        case SM_CYVIRTUALSCREEN: return s.bottom - s.top;
        default: return 0;
    }
}

HDC VirtualDesktop::create_compatible_dc(HDC dc) {
    auto lock = enter(function_slot<"CreateCompatibleDC">());
    if (dc != SCREEN_DC || forced_failure(function_slot<"CreateCompatibleDC">())) return 0;
    const HDC h = state_->next_gdi++;
    const HGDIOBJ stock_bitmap = state_->next_gdi++;
    state_->stock.insert(stock_bitmap);
    state_->dcs[h] = State::Dc{true, stock_bitmap, stock_bitmap};
    return h;
}

HBITMAP VirtualDesktop::create_compatible_bitmap(HDC dc, int width, int height) {
    auto lock = enter(function_slot<"CreateCompatibleBitmap">());
    if (dc != SCREEN_DC || width <= 0 || height <= 0 || forced_failure(function_slot<"CreateCompatibleBitmap">())) return 0;
    const HBITMAP h = state_->next_gdi++;
    // A fresh bitmap holds whatever memory it got, never known to be black.
    const std::size_t bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
    State::Surface surface{width, height, nullptr};
    const auto spare = state_->spare_pixels.find(bytes);
    if (spare != state_->spare_pixels.end()) {
        surface.bgra = std::move(spare->second);
        state_->spare_pixels.erase(spare);
    } else {
        surface.bgra.reset(new std::uint8_t[bytes]);
    }
    state_->bitmaps.emplace(h, std::move(surface));
    return h;
}

HGDIOBJ VirtualDesktop::select_object(HDC dc, HGDIOBJ object) {
    auto lock = enter(function_slot<"SelectObject">());
    if (forced_failure(function_slot<"SelectObject">())) return 0;
    const auto it = state_->dcs.find(dc);
    if (it == state_->dcs.end()) return HGDI_ERROR;
    if (state_->bitmaps.count(object) == 0 && state_->stock.count(object) == 0) return 0;
    const HGDIOBJ previous = it->second.selected;
    it->second.selected = object;
    return previous;
}

bool VirtualDesktop::pat_blt(HDC dc, int x, int y, int width, int height, std::uint32_t rop) {
    auto lock = enter(function_slot<"PatBlt">());
    if (forced_failure(function_slot<"PatBlt">())) return false;
    const auto it = state_->dcs.find(dc);
    if (it == state_->dcs.end() || rop != BLACKNESS) return false;
    const auto bm = state_->bitmaps.find(it->second.selected);
    if (bm == state_->bitmaps.end()) return true;
    State::Surface& b = bm->second;
    const RECT area = intersect(RECT{x, y, x + width, y + height}, RECT{0, 0, b.width, b.height});
    for (int row = area.top; row < area.bottom; ++row) {
        std::uint8_t* p = b.bgra.get() + (static_cast<std::size_t>(row) * b.width + area.left) * 4;
        std::fill(p, p + static_cast<std::size_t>(area.right - area.left) * 4, std::uint8_t{0});
    }
    return true;
}

bool VirtualDesktop::bit_blt(HDC dest, int x, int y, int width, int height, HDC source, int sx, int sy,
                             std::uint32_t rop) {
    auto lock = enter(function_slot<"BitBlt">());
    if (forced_failure(function_slot<"BitBlt">())) return false;
    const auto it = state_->dcs.find(dest);
    if (it == state_->dcs.end() || source != SCREEN_DC || rop != SRCCOPY) {
        last_error = ERROR_INVALID_HANDLE;
        return false;
    }
    const auto bm = state_->bitmaps.find(it->second.selected);
    if (bm == state_->bitmaps.end()) return false;
    State::Surface& b = bm->second;
    // Only what lies on the screen and inside the target bitmap is copied.
    RECT area = intersect(RECT{sx, sy, sx + width, sy + height}, state_->screen);
    area = intersect(area, RECT{sx - x, sy - y, sx - x + b.width, sy - y + b.height});
    if (empty(area)) return true;
    state_->compose(area, b.bgra.get(), b.width, area.left - sx + x, area.top - sy + y);
    return true;
}

int VirtualDesktop::get_dibits(HDC dc, HBITMAP bitmap, std::uint32_t start, std::uint32_t lines, void* bits,
                               BITMAPINFO* info, std::uint32_t usage) {
    auto lock = enter(function_slot<"GetDIBits">());
    if (forced_failure(function_slot<"GetDIBits">())) return 0;
    const auto bm = state_->bitmaps.find(bitmap);
    if (state_->dcs.count(dc) == 0 && dc != SCREEN_DC) return 0;
    if (bm == state_->bitmaps.end() || info == nullptr || bits == nullptr || usage != DIB_RGB_COLORS) return 0;
    const State::Surface& b = bm->second;
    const BITMAPINFOHEADER& h = info->bmiHeader;
    if (h.biSize != sizeof(BITMAPINFOHEADER) || h.biWidth != b.width || h.biHeight != -b.height ||
        h.biBitCount != 32 || h.biCompression != BI_RGB) {
        return 0;
    }
    // A bitmap still selected into a context cannot be read.
    for (const auto& [handle, context] : state_->dcs) {
        if (context.selected == bitmap) return 0;
    }
    const std::uint32_t rows = std::min<std::uint32_t>(lines, static_cast<std::uint32_t>(b.height) - std::min<std::uint32_t>(start, b.height));
    const std::size_t stride = static_cast<std::size_t>(b.width) * 4;
    std::memcpy(bits, b.bgra.get() + start * stride, rows * stride);
    return static_cast<int>(rows);
}

bool VirtualDesktop::delete_object(HGDIOBJ object) {
    auto lock = enter(function_slot<"DeleteObject">());
    for (const auto& [handle, context] : state_->dcs) {
        if (context.selected == object && context.selected != context.original) return false;
    }
    const auto bm = state_->bitmaps.find(object);
    if (bm == state_->bitmaps.end()) return false;
    const std::size_t bytes = static_cast<std::size_t>(bm->second.width) * static_cast<std::size_t>(bm->second.height) * 4;
    state_->spare_pixels[bytes] = std::move(bm->second.bgra);
    state_->bitmaps.erase(bm);
    return true;
}

bool VirtualDesktop::delete_dc(HDC dc) {
    auto lock = enter(function_slot<"DeleteDC">());
    const auto it = state_->dcs.find(dc);
    if (it == state_->dcs.end()) return false;
    state_->stock.erase(it->second.original);
    state_->dcs.erase(it);
    return true;
}

// ---- scripting ----

void VirtualDesktop::add_process(std::uint32_t pid, std::string image_path) {
    std::lock_guard lock(mutex_);
    state_->processes[pid] = State::Process{std::move(image_path)};
}

void VirtualDesktop::exit_process(std::uint32_t pid, std::uint32_t code) {
    std::lock_guard lock(mutex_);
    auto it = state_->processes.find(pid);
    if (it == state_->processes.end()) return;
    it->second.exit_code = code;
    for (auto& [h, w] : state_->windows) {
        if (w.desc.pid == pid) w.alive = false;
    }
    publish();
}

void VirtualDesktop::deny_process(std::uint32_t pid) {
    std::lock_guard lock(mutex_);
    state_->processes[pid].denied = true;
}

void VirtualDesktop::set_process_creation(std::uint32_t pid, FILETIME creation) {
    std::lock_guard lock(mutex_);
    state_->processes[pid].creation = creation;
}

void VirtualDesktop::set_process_integrity(std::uint32_t pid, std::uint32_t level) {
    std::lock_guard lock(mutex_);
    state_->processes[pid].integrity = level;
}

void VirtualDesktop::set_own_integrity(std::uint32_t level) {
    std::lock_guard lock(mutex_);
    state_->own_integrity = level;
}

void VirtualDesktop::set_desktop_names(std::string thread_desktop, std::string input_desktop) {
    std::lock_guard lock(mutex_);
    state_->thread_desktop_name = std::move(thread_desktop);
    state_->input_desktop_name = std::move(input_desktop);
}

HWND VirtualDesktop::add_window(const WindowDesc& desc) {
    std::lock_guard lock(mutex_);
    const HWND h = state_->next_window;
    state_->next_window += 0x10;
    State::Window w{desc};
    if (w.desc.thread == 0) w.desc.thread = main_thread_of(desc.pid);
    state_->windows.emplace(h, std::move(w));
    state_->z_order.insert(state_->z_order.begin(), h);
    publish();
    return h;
}

void VirtualDesktop::close_window(HWND window) {
    std::lock_guard lock(mutex_);
    if (auto* w = state_->window(window)) w->alive = false;
    auto& z = state_->z_order;
    z.erase(std::remove(z.begin(), z.end(), window), z.end());
    if (state_->foreground == window) state_->foreground = 0;
    publish();
}

void VirtualDesktop::move_window(HWND window, int left, int top) {
    std::lock_guard lock(mutex_);
    if (auto* w = state_->window(window)) {
        RECT& c = w->desc.client;
        c = RECT{left, top, left + (c.right - c.left), top + (c.bottom - c.top)};
        publish();
    }
}

void VirtualDesktop::resize_window(HWND window, int width, int height) {
    std::lock_guard lock(mutex_);
    if (auto* w = state_->window(window)) {
        RECT& c = w->desc.client;
        c.right = c.left + width;
        c.bottom = c.top + height;
        publish();
    }
}

void VirtualDesktop::set_iconic(HWND window, bool iconic) {
    std::lock_guard lock(mutex_);
    if (auto* w = state_->window(window)) w->desc.iconic = iconic;
    publish();
}

void VirtualDesktop::set_title(HWND window, std::string title) {
    std::lock_guard lock(mutex_);
    if (auto* w = state_->window(window)) w->desc.title = std::move(title);
}

void VirtualDesktop::set_frame(HWND window, Bitmap32Ptr frame) {
    std::lock_guard lock(mutex_);
    if (auto* w = state_->window(window)) w->desc.frame = std::move(frame);
}

void VirtualDesktop::activate(HWND window) {
    std::lock_guard lock(mutex_);
    if (!state_->window(window)) return;
    state_->foreground = window;
    auto& z = state_->z_order;
    z.erase(std::find(z.begin(), z.end(), window));
    z.insert(z.begin(), window);
    publish();
}

void VirtualDesktop::set_foreground(HWND window) {
    std::lock_guard lock(mutex_);
    state_->foreground = window;
    publish();
}

void VirtualDesktop::set_screen(int left, int top, int width, int height) {
    std::lock_guard lock(mutex_);
    state_->screen = RECT{left, top, left + width, top + height};
}

void VirtualDesktop::set_tick(std::uint32_t tick) {
    std::lock_guard lock(mutex_);
    // Keep the last input where it was in ticks' terms: at the same age.
    state_->tick_origin_time = clock_.monotonic_now();
    state_->tick_origin = tick;
    state_->last_input_tick.store(state_->tick_at(state_->last_input.value_or(state_->tick_origin_time)));
    publish();
}

void VirtualDesktop::set_current_thread_id(std::uint32_t thread) {
    std::lock_guard lock(mutex_);
    state_->current_thread = thread;
}

void VirtualDesktop::fail(std::string_view function, std::uint32_t error, int times) {
    std::lock_guard lock(mutex_);
    state_->function(function_names().slot(function)).failure = State::Failure{error, times};
    settle();
}

void VirtualDesktop::remove_function(std::string_view function) {
    std::lock_guard lock(mutex_);
    state_->function(function_names().slot(function)).missing = true;
    any_missing_.store(true, std::memory_order_release);
    settle();
}

void VirtualDesktop::refuse_foreground(int times) {
    std::lock_guard lock(mutex_);
    state_->foreground_refusals = times;
}

void VirtualDesktop::stick_cursor(bool stuck) {
    std::lock_guard lock(mutex_);
    state_->cursor_stuck = stuck;
}

void VirtualDesktop::accept_only(std::uint32_t accepted, int times) {
    std::lock_guard lock(mutex_);
    state_->accept_limit = accepted;
    state_->accept_limit_times = times;
}

void VirtualDesktop::listen_inputs(std::function<void(const RecordedInput&)> listener) {
    std::lock_guard lock(mutex_);
    state_->input_listeners.push_back(std::move(listener));
}

void VirtualDesktop::log_inputs(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    state_->input_log.close();
    if (!path.empty()) state_->input_log.open(path, std::ios::binary | std::ios::app);
    if (!path.empty() && !state_->input_log) throw std::runtime_error("cannot open the input log: " + path.string());
}

void VirtualDesktop::at(base::MonoTime at, std::function<void(VirtualDesktop&)> action) {
    std::lock_guard lock(mutex_);
    state_->timed.push_back(State::Timed{at, state_->timed_order++, std::move(action)});
    quiet_.store(false);
}

void VirtualDesktop::on_call(std::string_view function, int nth, std::function<void(VirtualDesktop&)> action) {
    std::lock_guard lock(mutex_);
    const std::size_t slot = function_names().slot(function);
    // Pure reads stop counting themselves unlocked before the count is read,
    // so no call slips past the one this action is tied to.
    quiet_.store(false);
    state_->function(slot).on_calls.push_back(State::OnCall{state_->calls[slot].load() + nth, std::move(action)});
}

void VirtualDesktop::user_pointer(base::MonoTime when, int x, int y, std::uint32_t flags) {
    at(when, [when, x, y, flags](VirtualDesktop& d) {
        d.state_->cursor = POINT{x, y};
        RecordedInput event;
        event.at = when;
        event.source = RecordedInput::Source::user;
        event.kind = RecordedInput::Kind::mouse;
        event.flags = flags;
        d.state_->record(event);
    });
}

void VirtualDesktop::user_move(base::MonoTime when, int x, int y) { user_pointer(when, x, y, MOUSEEVENTF_MOVE); }

void VirtualDesktop::user_click(base::MonoTime when, int x, int y) {
    user_pointer(when, x, y, MOUSEEVENTF_LEFTDOWN | MOUSEEVENTF_LEFTUP);
}

void VirtualDesktop::user_hold_key(int vk, base::MonoTime from, base::MonoTime to) {
    {
        std::lock_guard lock(mutex_);
        state_->holds.push_back(State::KeyHold{vk, from, to});
    }
    for (const auto& [when, flags] : {std::pair{from, 0u}, std::pair{to, KEYEVENTF_KEYUP}}) {
        at(when, [when = when, flags = flags, vk](VirtualDesktop& d) {
            RecordedInput event;
            event.at = when;
            event.source = RecordedInput::Source::user;
            event.kind = RecordedInput::Kind::key;
            event.vk = static_cast<std::uint16_t>(vk);
            event.flags = flags;
            d.state_->record(event);
        });
    }
}

void VirtualDesktop::user_key(base::MonoTime when, int vk) {
    at(when, [when, vk](VirtualDesktop& d) {
        for (const std::uint32_t flags : {0u, KEYEVENTF_KEYUP}) {
            RecordedInput event;
            event.at = when;
            event.source = RecordedInput::Source::user;
            event.kind = RecordedInput::Kind::key;
            event.vk = static_cast<std::uint16_t>(vk);
            event.flags = flags;
            d.state_->record(event);
        }
    });
}

std::vector<RecordedInput> VirtualDesktop::inputs() {
    auto lock = enter(function_slot<"(inputs)">());
    return state_->inputs;
}

std::vector<RecordedInput> VirtualDesktop::program_inputs() {
    auto lock = enter(function_slot<"(inputs)">());
    std::vector<RecordedInput> out;
    for (const auto& e : state_->inputs) {
        if (e.source == RecordedInput::Source::program) out.push_back(e);
    }
    return out;
}

int VirtualDesktop::calls(std::string_view function) {
    std::lock_guard lock(mutex_);
    return state_->calls[function_names().slot(function)].load();
}

int VirtualDesktop::live_gdi_objects() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(state_->dcs.size() + state_->bitmaps.size()) + state_->screen_dcs;
}

int VirtualDesktop::installed_hooks() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(state_->hooks.size());
}

int VirtualDesktop::attached_pairs() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(state_->attached.size());
}

std::optional<std::intptr_t> VirtualDesktop::dpi_awareness() {
    std::lock_guard lock(mutex_);
    return state_->dpi_context;
}

std::vector<std::uint32_t> VirtualDesktop::allowed_foreground_pids() {
    std::lock_guard lock(mutex_);
    return state_->allowed_pids;
}

// ---- the installed desktop ----

namespace {
std::mutex installed_mutex;  // guards installed
std::shared_ptr<VirtualDesktop>& installed() {
    static std::shared_ptr<VirtualDesktop> desktop = std::make_shared<VirtualDesktop>();
    return desktop;
}
// The installed desktop as every call reaches it: read without the lock, as
// the reference handed out was never guarded by it either.
std::atomic<VirtualDesktop*> current{nullptr};
}  // namespace

VirtualDesktop& desktop() {
    if (VirtualDesktop* d = current.load(std::memory_order_acquire)) return *d;
    std::lock_guard lock(installed_mutex);
    current.store(installed().get(), std::memory_order_release);
    return *installed();
}

std::shared_ptr<VirtualDesktop> install_desktop(std::shared_ptr<VirtualDesktop> desktop) {
    std::lock_guard lock(installed_mutex);
    auto previous = std::move(installed());
    installed() = desktop ? std::move(desktop) : std::make_shared<VirtualDesktop>();
    current.store(installed().get(), std::memory_order_release);
    return previous;
}

}  // namespace platform
