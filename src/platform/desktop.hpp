#pragma once
// The Windows desktop as the program sees it: top-level windows and their
// processes, the foreground, the cursor, held keys, the session's last-input
// tick, synthetic mouse and keyboard input, and the GDI calls of a screen
// capture. Every method is named after the Windows call it stands for and
// keeps its arguments, results and error codes, so a Windows build is a thin
// pass-through.
//
// Linux has no such desktop. `VirtualDesktop` is a scripted stand-in: tests
// install one with windows, processes, frames and a scripted user on a
// virtual clock, and read back every input event. Production Linux builds
// keep the default, an empty desktop (no game window).
//
// Threads: every method takes the desktop's one lock, so any thread may call
// any of them. Scripted actions run under that lock, in time order, at the
// start of the next call that reaches them; they must not call back into the
// desktop's public methods.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "platform/process_memory.hpp"  // the shared Windows error codes

namespace platform {

// ---- the records of the desktop calls, laid out as Windows defines them ----

// RECT: edges in pixels; right and bottom are exclusive.
struct RECT {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
};

// POINT
struct POINT {
    std::int32_t x = 0;
    std::int32_t y = 0;
};

// LASTINPUTINFO: the tick of the last input event of the session.
struct LASTINPUTINFO {
    std::uint32_t cbSize = sizeof(LASTINPUTINFO);
    std::uint32_t dwTime = 0;
};

// MOUSEINPUT
struct MOUSEINPUT {
    std::int32_t dx = 0;
    std::int32_t dy = 0;
    std::uint32_t mouseData = 0;
    std::uint32_t dwFlags = 0;
    std::uint32_t time = 0;
    std::uintptr_t dwExtraInfo = 0;
};

// KEYBDINPUT
struct KEYBDINPUT {
    std::uint16_t wVk = 0;
    std::uint16_t wScan = 0;
    std::uint32_t dwFlags = 0;
    std::uint32_t time = 0;
    std::uintptr_t dwExtraInfo = 0;
};

// INPUT: `type` 0 mouse, 1 keyboard.
struct INPUT {
    std::uint32_t type = 0;
    union {
        MOUSEINPUT mi;
        KEYBDINPUT ki;
    };
    INPUT() : mi() {}
};

// BITMAPINFOHEADER
struct BITMAPINFOHEADER {
    std::uint32_t biSize = sizeof(BITMAPINFOHEADER);
    std::int32_t biWidth = 0;
    std::int32_t biHeight = 0;  // negative: rows top-down
    std::uint16_t biPlanes = 1;
    std::uint16_t biBitCount = 0;
    std::uint32_t biCompression = 0;
    std::uint32_t biSizeImage = 0;
    std::int32_t biXPelsPerMeter = 0;
    std::int32_t biYPelsPerMeter = 0;
    std::uint32_t biClrUsed = 0;
    std::uint32_t biClrImportant = 0;
};

// BITMAPINFO with its (unused) colour table of one entry.
struct BITMAPINFO {
    BITMAPINFOHEADER bmiHeader;
    std::uint32_t bmiColors[1] = {};
};

// The byte sizes the 64-bit Windows system functions expect.
inline constexpr std::size_t INPUT_SIZE_X64 = 40;
inline constexpr std::size_t BITMAPINFOHEADER_SIZE = 40;

// KBDLLHOOKSTRUCT: what a low-level keyboard hook receives.
struct KBDLLHOOKSTRUCT {
    std::uint32_t vkCode = 0;
    std::uint32_t scanCode = 0;
    std::uint32_t flags = 0;
    std::uint32_t time = 0;
    std::uintptr_t dwExtraInfo = 0;
};

// MSLLHOOKSTRUCT: what a low-level mouse hook receives.
struct MSLLHOOKSTRUCT {
    POINT pt;
    std::uint32_t mouseData = 0;
    std::uint32_t flags = 0;
    std::uint32_t time = 0;
    std::uintptr_t dwExtraInfo = 0;
};

using HWND = std::uintptr_t;
using HDC = std::uintptr_t;
using HGDIOBJ = std::uintptr_t;
using HBITMAP = std::uintptr_t;
using HANDLE = std::uintptr_t;
using HHOOK = std::uintptr_t;
using HMODULE = std::uintptr_t;
using HDESK = std::uintptr_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
// HOOKPROC: (code, wParam, lParam); lParam points at the hook's record.
using HOOKPROC = LRESULT (*)(int code, WPARAM wparam, LPARAM lparam);
// FILETIME as one count of 100 ns ticks since 1601-01-01 UTC.
using FILETIME = std::uint64_t;

// Error codes of the desktop calls.
inline constexpr std::uint32_t ERROR_INVALID_WINDOW_HANDLE = 1400;
inline constexpr std::uint32_t ERROR_PROC_NOT_FOUND = 127;
inline constexpr std::uint32_t ERROR_GEN_FAILURE = 31;

// CreateToolhelp32Snapshot: the process list; its failure value.
inline constexpr std::uint32_t TH32CS_SNAPPROCESS = 0x00000002;
inline constexpr HANDLE INVALID_HANDLE_VALUE = ~HANDLE{0};
inline constexpr std::uint32_t ERROR_NO_MORE_FILES = 18;

// One entry of a process snapshot; the executable's file name in UTF-8.
struct PROCESSENTRY32W {
    std::uint32_t dwSize = 0;
    std::uint32_t th32ProcessID = 0;
    std::string szExeFile;
};

// Process rights and states.
inline constexpr std::uint32_t PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
inline constexpr std::uint32_t STILL_ACTIVE = 259;

// ShowWindow commands, GetAncestor flags.
inline constexpr int SW_MINIMIZE = 6;
inline constexpr int SW_RESTORE = 9;
inline constexpr std::uint32_t GA_ROOT = 2;

// PeekMessage removal flag.
inline constexpr std::uint32_t PM_NOREMOVE = 0;

// SetProcessDpiAwarenessContext: per-monitor aware, version 2.
inline constexpr std::intptr_t DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2 = -4;

// mouse_event flags.
inline constexpr std::uint32_t MOUSEEVENTF_MOVE = 0x0001;
inline constexpr std::uint32_t MOUSEEVENTF_LEFTDOWN = 0x0002;
inline constexpr std::uint32_t MOUSEEVENTF_LEFTUP = 0x0004;
inline constexpr std::uint32_t MOUSEEVENTF_WHEEL = 0x0800;
inline constexpr std::uint32_t MOUSEEVENTF_VIRTUALDESK = 0x4000;
inline constexpr std::uint32_t MOUSEEVENTF_ABSOLUTE = 0x8000;

// Low-level hooks: SetWindowsHookExW types, the injected flags of their
// records, and the messages they report.
inline constexpr int WH_KEYBOARD_LL = 13;
inline constexpr int WH_MOUSE_LL = 14;
inline constexpr int HC_ACTION = 0;
inline constexpr std::uint32_t LLKHF_INJECTED = 0x10;
inline constexpr std::uint32_t LLMHF_INJECTED = 0x01;
inline constexpr WPARAM WM_KEYDOWN = 0x0100;
inline constexpr WPARAM WM_KEYUP = 0x0101;
inline constexpr WPARAM WM_MOUSEMOVE = 0x0200;
inline constexpr WPARAM WM_LBUTTONDOWN = 0x0201;
inline constexpr WPARAM WM_LBUTTONUP = 0x0202;
inline constexpr WPARAM WM_MOUSEWHEEL = 0x020A;
inline constexpr std::uint32_t PM_REMOVE = 1;

// Process token rights, the integrity-level information class and the
// mandatory levels a token label carries (its last sub-authority).
inline constexpr std::uint32_t TOKEN_QUERY = 0x0008;
inline constexpr int TOKEN_INTEGRITY_LEVEL_CLASS = 25;
inline constexpr std::uint32_t SECURITY_MANDATORY_MEDIUM_RID = 0x2000;
inline constexpr std::uint32_t SECURITY_MANDATORY_HIGH_RID = 0x3000;
inline constexpr std::uint32_t DESKTOP_READOBJECTS = 0x0001;

// keybd_event and KEYBDINPUT flags.
inline constexpr std::uint32_t KEYEVENTF_EXTENDEDKEY = 0x0001;
inline constexpr std::uint32_t KEYEVENTF_KEYUP = 0x0002;
inline constexpr std::uint32_t KEYEVENTF_UNICODE = 0x0004;

// INPUT types.
inline constexpr std::uint32_t INPUT_MOUSE = 0;
inline constexpr std::uint32_t INPUT_KEYBOARD = 1;

// Virtual keys of the mouse buttons.
inline constexpr int VK_LBUTTON = 0x01;
inline constexpr int VK_RBUTTON = 0x02;

// GetSystemMetrics: the virtual screen (the union of every monitor).
inline constexpr int SM_XVIRTUALSCREEN = 76;
inline constexpr int SM_YVIRTUALSCREEN = 77;
inline constexpr int SM_CXVIRTUALSCREEN = 78;
inline constexpr int SM_CYVIRTUALSCREEN = 79;

// Raster operations, DIB colour use, the GDI error value.
inline constexpr std::uint32_t SRCCOPY = 0x00CC0020;
inline constexpr std::uint32_t BLACKNESS = 0x00000042;
inline constexpr std::uint32_t DIB_RGB_COLORS = 0;
inline constexpr std::uint32_t BI_RGB = 0;
inline constexpr HGDIOBJ HGDI_ERROR = static_cast<HGDIOBJ>(-1);

// A 32-bit image, bytes blue, green, red, unused per pixel, rows top-down.
struct Bitmap32 {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> bgra;  // width * height * 4
};
using Bitmap32Ptr = std::shared_ptr<const Bitmap32>;

// An image of one colour.
Bitmap32Ptr solid_bitmap(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b);

// One input event that reached the desktop, the program's or the user's.
struct RecordedInput {
    enum class Source { program, user };
    enum class Kind { cursor, mouse, key, unicode };
    base::MonoTime at{};
    Source source = Source::program;
    Kind kind = Kind::cursor;
    std::uint32_t flags = 0;  // mouse or key flags
    std::int32_t data = 0;    // wheel amount (signed) for a mouse event
    std::uint16_t vk = 0;     // virtual key
    std::uint16_t unit = 0;   // UTF-16 unit of a Unicode key event
    POINT pointer;            // the cursor when the event happened
    std::uintptr_t extra = 0;  // dwExtraInfo of a synthetic event
    bool injected = false;     // synthesised by a program (SendInput and friends)
};

// What a test puts on the desktop.
struct WindowDesc {
    std::uint32_t pid = 0;
    std::uint32_t thread = 0;  // 0: the process's main thread (pid * 4)
    RECT client{};             // desktop rectangle of the client area
    bool visible = true;
    bool iconic = false;
    HWND root = 0;  // GetAncestor(GA_ROOT); 0: the window itself
    std::string title;
    std::string class_name;
    Bitmap32Ptr frame;  // the client's pixels; absent: filled with `fill`
    std::uint8_t fill[3] = {64, 64, 64};  // red, green, blue
};

class VirtualDesktop {
public:
    explicit VirtualDesktop(base::Clock& clock = base::system_clock());
    ~VirtualDesktop();
    VirtualDesktop(const VirtualDesktop&) = delete;
    VirtualDesktop& operator=(const VirtualDesktop&) = delete;

    base::Clock& clock() { return clock_; }

    // ---- the Windows calls (last error per thread, read by GetLastError) ----

    std::uint32_t get_last_error() const;
    // Whether the named function exists on this system (a test can remove
    // one; calling a missing function throws std::logic_error).
    bool has_function(std::string_view name);
    // Whether every one of the named functions exists.
    bool has_functions(std::initializer_list<std::string_view> names);

    std::vector<HWND> enum_windows();  // top of the z-order first
    bool is_window(HWND window);
    bool is_window_visible(HWND window);
    bool is_iconic(HWND window);
    // GetWindowTextW and GetClassNameW (UTF-8, at most 255 characters).
    std::string get_window_text(HWND window);
    std::string get_class_name(HWND window);
    // The owning thread, 0 on failure; `pid` receives the process id.
    std::uint32_t get_window_thread_process_id(HWND window, std::uint32_t* pid);

    HANDLE open_process(std::uint32_t access, std::uint32_t pid);
    // QueryFullProcessImageNameW (flags 0, 32,768 characters), UTF-8.
    std::optional<std::string> query_full_process_image_name(HANDLE process);
    bool get_exit_code_process(HANDLE process, std::uint32_t* code);
    bool close_handle(HANDLE handle);

    bool allow_set_foreground_window(std::uint32_t pid);
    HWND get_foreground_window();
    bool set_foreground_window(HWND window);
    bool show_window_async(HWND window, int command);
    bool bring_window_to_top(HWND window);
    bool attach_thread_input(std::uint32_t from, std::uint32_t to, bool attach);
    bool peek_message(HWND window, std::uint32_t first, std::uint32_t last, std::uint32_t remove);
    std::uint32_t get_current_thread_id();
    bool set_process_dpi_awareness_context(std::intptr_t context);

    bool get_client_rect(HWND window, RECT* rect);
    bool client_to_screen(HWND window, POINT* point);
    HWND window_from_point(POINT point);
    HWND get_ancestor(HWND window, std::uint32_t flags);

    bool set_cursor_pos(int x, int y);
    bool get_cursor_pos(POINT* point);
    void mouse_event(std::uint32_t flags, std::uint32_t dx, std::uint32_t dy, std::uint32_t data,
                     std::uintptr_t extra);
    void keybd_event(std::uint8_t vk, std::uint8_t scan, std::uint32_t flags, std::uintptr_t extra);
    std::uint32_t send_input(std::uint32_t count, const INPUT* inputs, int size);
    bool get_last_input_info(LASTINPUTINFO* info);
    std::uint32_t get_tick_count();
    std::int16_t get_async_key_state(int vk);

    // Low-level hooks belong to the (real) thread that installs them: every
    // input event is queued for them and handed to their procedure when that
    // thread calls peek_message. `thread` must be 0 for a low-level hook.
    HHOOK set_windows_hook_ex(int id_hook, HOOKPROC proc, HMODULE module, std::uint32_t thread);
    bool unhook_windows_hook_ex(HHOOK hook);
    LRESULT call_next_hook_ex(HHOOK hook, int code, WPARAM wparam, LPARAM lparam);
    HMODULE get_module_handle();

    // CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0) over the running
    // processes, walked with Process32FirstW and Process32NextW (false with
    // ERROR_NO_MORE_FILES at the end) and released with CloseHandle.
    HANDLE create_toolhelp32_snapshot(std::uint32_t flags, std::uint32_t pid);
    bool process32_first_w(HANDLE snapshot, PROCESSENTRY32W* entry);
    bool process32_next_w(HANDLE snapshot, PROCESSENTRY32W* entry);
    // Process snapshots not yet closed.
    int open_process_snapshots();

    // GetProcessTimes on a process handle: the creation FILETIME.
    bool get_process_times(HANDLE process, FILETIME* creation);

    // GetThreadDesktop, OpenInputDesktop, GetUserObjectInformationW(UOI_NAME)
    // and CloseDesktop; names in UTF-8, at most 511 characters.
    HDESK get_thread_desktop(std::uint32_t thread);
    HDESK open_input_desktop(std::uint32_t flags, bool inherit, std::uint32_t access);
    std::optional<std::string> get_user_object_name(HDESK desktop);
    bool close_desktop(HDESK desktop);

    // OpenProcessToken and GetTokenInformation(TokenIntegrityLevel) reduced to
    // the label's last sub-authority; GetCurrentProcess is the pseudo handle.
    HANDLE get_current_process();
    bool open_process_token(HANDLE process, std::uint32_t access, HANDLE* token);
    std::optional<std::uint32_t> get_token_integrity_level(HANDLE token);

    HDC get_dc(HWND window);
    int release_dc(HWND window, HDC dc);
    int get_system_metrics(int index);
    HDC create_compatible_dc(HDC dc);
    HBITMAP create_compatible_bitmap(HDC dc, int width, int height);
    HGDIOBJ select_object(HDC dc, HGDIOBJ object);
    bool pat_blt(HDC dc, int x, int y, int width, int height, std::uint32_t rop);
    bool bit_blt(HDC dest, int x, int y, int width, int height, HDC source, int sx, int sy, std::uint32_t rop);
    int get_dibits(HDC dc, HBITMAP bitmap, std::uint32_t start, std::uint32_t lines, void* bits, BITMAPINFO* info,
                   std::uint32_t usage);
    bool delete_object(HGDIOBJ object);
    bool delete_dc(HDC dc);

    // ---- scripting (tests) ----

    // A process; `image_path` in the Windows form ("C:\\Games\\X.exe").
    void add_process(std::uint32_t pid, std::string image_path);
    void exit_process(std::uint32_t pid, std::uint32_t code = 0);  // its windows close
    void deny_process(std::uint32_t pid);                            // OpenProcess fails with 5
    // The creation FILETIME GetProcessTimes answers (0 until set).
    void set_process_creation(std::uint32_t pid, FILETIME creation);
    // The mandatory integrity level of a process, and of this program's own
    // (both medium until set).
    void set_process_integrity(std::uint32_t pid, std::uint32_t level);
    void set_own_integrity(std::uint32_t level);
    // The names of the calling thread's desktop and of the input desktop
    // (both "Default" until set; an empty name cannot be read).
    void set_desktop_names(std::string thread_desktop, std::string input_desktop);
    // A new window on top of the z-order.
    HWND add_window(const WindowDesc& desc);
    void close_window(HWND window);
    void move_window(HWND window, int left, int top);
    void resize_window(HWND window, int width, int height);
    void set_iconic(HWND window, bool iconic);
    void set_title(HWND window, std::string title);
    void set_frame(HWND window, Bitmap32Ptr frame);
    // The user (or the system) brings a window to the top and to the front.
    void activate(HWND window);
    // The foreground as the user leaves it (0: the desktop itself).
    void set_foreground(HWND window);
    // The virtual screen's rectangle (metrics 76 to 79).
    void set_screen(int left, int top, int width, int height);
    // The tick count at this moment; the start may lie just below 2^32.
    void set_tick(std::uint32_t tick);
    void set_current_thread_id(std::uint32_t thread);

    // Forced failures: the next `times` calls of `function` (all of them for
    // -1) fail with `error`; SendInput then reports 0 sent, GetLastInputInfo
    // no stamp, a GDI call its failure value.
    void fail(std::string_view function, std::uint32_t error = ERROR_GEN_FAILURE, int times = -1);
    void remove_function(std::string_view function);
    // SetForegroundWindow refuses (answers false) this many times.
    void refuse_foreground(int times);
    // SetCursorPos answers true but leaves the cursor where it was.
    void stick_cursor(bool stuck);
    // The next `times` SendInput calls accept only the first `accepted`
    // events of their array; the rest never happen.
    void accept_only(std::uint32_t accepted, int times = 1);
    // Appends one line per input event to `path` (the program's and the
    // scripted user's), written through before the call that caused it
    // returns, so a test can count events made by another process. An empty
    // path stops the log.
    void log_inputs(const std::filesystem::path& path);
    // Calls `listener` for every input event as it is recorded (the
    // program's and the scripted user's), on the thread that caused it and
    // under the desktop's lock, so a scene may answer the input itself.
    void listen_inputs(std::function<void(const RecordedInput&)> listener);

    // Scripted events: run `action` once the clock reaches `at`, or right
    // before the `nth` call (from 1) of the named function.
    void at(base::MonoTime at, std::function<void(VirtualDesktop&)> action);
    void on_call(std::string_view function, int nth, std::function<void(VirtualDesktop&)> action);
    // The scripted user: moves the pointer, clicks, or holds a key from `from`
    // to `to`; each is an input event at its time.
    void user_move(base::MonoTime at, int x, int y);
    void user_click(base::MonoTime at, int x, int y);
    void user_hold_key(int vk, base::MonoTime from, base::MonoTime to);
    // The scripted user taps a key (down and up) at `at`.
    void user_key(base::MonoTime at, int vk);

    // ---- what happened ----

    std::vector<RecordedInput> inputs();
    std::vector<RecordedInput> program_inputs();
    int calls(std::string_view function);
    // GDI objects and device contexts that are still alive.
    int live_gdi_objects();
    // Thread pairs attached now (AttachThreadInput).
    int attached_pairs();
    // Low-level hooks installed now.
    int installed_hooks();
    // Runs the timed events due now, then waits until every other thread's
    // low-level hook has been handed the events queued for it. On Windows the
    // system holds an input until the low-level hooks have seen it; a test
    // that scripts a user's input mid-run waits here so that the program's
    // monitor has seen it before the program goes on.
    void wait_hooks_delivered();
    std::optional<std::intptr_t> dpi_awareness();
    std::vector<std::uint32_t> allowed_foreground_pids();

private:
    struct State;
    struct View;
    // Takes the lock, counts the call and runs the scripted events due;
    // `function` is the slot of the function's name.
    std::unique_lock<std::recursive_mutex> enter(std::size_t function);
    // Runs the timed events due and the actions tied to call `n` of `function`.
    void run_due(std::size_t function, int n);
    // A pure read: while nothing is scripted (no timed event, forced failure,
    // per-call action or removed function) it counts itself without the lock
    // and answers from the published view; otherwise it enters as every call
    // does, fills `lock` and returns null.
    const View* read(std::size_t function, std::unique_lock<std::recursive_mutex>& lock);
    // Under the lock: publishes the view after a change to the windows, the
    // foreground or the ticks; settles whether anything is scripted.
    void publish();
    void settle();
    bool forced_failure(std::size_t function);
    // Hands the queued hook events of the calling thread to their procedures,
    // outside the desktop's lock.
    void deliver_hooks();
    void user_pointer(base::MonoTime at, int x, int y, std::uint32_t flags);

    base::Clock& clock_;
    // Guards everything in state_. Re-entered by the scripted actions: enter()
    // runs the timed and per-call actions under it, and an action calls back
    // into the desktop (closes a window, moves the user's pointer), which
    // enters again.
    std::recursive_mutex mutex_;
    // Signalled after a thread handed its queued hook events to their
    // procedures (see wait_hooks_delivered).
    std::condition_variable_any hooks_delivered_;
    std::unique_ptr<State> state_;
    std::atomic<bool> any_missing_{false};  // a test removed some function
    std::atomic<bool> quiet_{true};         // nothing scripted (see read)
    std::atomic<const View*> view_{nullptr};
};

// The desktop every caller reaches: an empty one on the system clock until a
// test installs its own. Returns the previous one.
VirtualDesktop& desktop();
std::shared_ptr<VirtualDesktop> install_desktop(std::shared_ptr<VirtualDesktop> desktop);

// Installs a desktop for the length of a scope and puts the previous one back.
class DesktopScope {
public:
    explicit DesktopScope(std::shared_ptr<VirtualDesktop> desktop) : previous_(install_desktop(std::move(desktop))) {}
    ~DesktopScope() { install_desktop(std::move(previous_)); }
    DesktopScope(const DesktopScope&) = delete;
    DesktopScope& operator=(const DesktopScope&) = delete;

private:
    std::shared_ptr<VirtualDesktop> previous_;
};

}  // namespace platform
