// farcuerelayw.exe: the relay without a console window, for starting at
// logon. It takes listen's options, shows an icon in the notification area
// (tooltip: where it listens and whether it is announced by Zeroconf; menu:
// the same, with --http open the remote page, show its QR code for a phone or
// copy its address; Quit) and logs to
// %LOCALAPPDATA%\Farcue\farcuerelay.log.
// Asio brings in winsock2.h, which must come before windows.h.
#include <asio.hpp>

#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "farcuerelay/app.h"
#include "farcuerelay/http/token.h"
#include "farcuerelay/platform.h"

namespace {

constexpr UINT kTrayMessage = WM_APP + 1;
constexpr UINT kListening = WM_APP + 2;
constexpr UINT kEnded = WM_APP + 3;
constexpr UINT kAnnounced = WM_APP + 4;
constexpr UINT kQuitCommand = 1;
constexpr UINT kOpenPageCommand = 2;
constexpr UINT kCopyPageCommand = 3;
constexpr UINT kPhoneCommand = 4;
// A log that reaches this size is moved aside (one old copy kept) at start.
constexpr DWORD kLogLimit = 10 * 1024 * 1024;

const char kTitle[] = "farcuerelay";

struct State {
    asio::io_context io;
    std::string tooltip;
    std::string page; // the remote page's address, with --http
    std::mutex zeroconfLock;
    std::string zeroconf; // whether it is announced, as the log says it (relay's thread)
    std::string error;
    int status = 0;
    NOTIFYICONDATAA icon{};
    bool iconShown = false;
    UINT taskbarCreated = 0;
};
State *g_state = nullptr;

std::string zeroconfText() {
    std::lock_guard<std::mutex> lock(g_state->zeroconfLock);
    return "Zeroconf: " + g_state->zeroconf;
}

void showIcon(HWND window, bool again = false) {
    State &s = *g_state;
    s.icon.cbSize = sizeof s.icon;
    s.icon.hWnd = window;
    s.icon.uID = 1;
    s.icon.uFlags = NIF_ICON | NIF_TIP | NIF_MESSAGE;
    s.icon.uCallbackMessage = kTrayMessage;
    s.icon.hIcon = LoadIcon(nullptr, IDI_APPLICATION);
    lstrcpynA(s.icon.szTip, (s.tooltip + "\n" + zeroconfText()).c_str(), sizeof s.icon.szTip);
    if (again) {
        Shell_NotifyIconA(NIM_MODIFY, &s.icon);
        return;
    }
    // Without a notification area (no desktop yet) the relay serves all the
    // same; the icon comes when the taskbar announces itself.
    s.iconShown = Shell_NotifyIconA(NIM_ADD, &s.icon) != FALSE;
}

// The text on the clipboard, for pasting into a message to one's phone.
void copyText(HWND window, const std::string &text) {
    if (!OpenClipboard(window))
        return;
    EmptyClipboard();
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, text.size() + 1);
    if (memory != nullptr) {
        std::memcpy(GlobalLock(memory), text.c_str(), text.size() + 1);
        GlobalUnlock(memory);
        if (SetClipboardData(CF_TEXT, memory) == nullptr)
            GlobalFree(memory);
    }
    CloseClipboard();
}

// The page opened at its QR code: "http://H:P/?phone#TOKEN".
std::string phoneView(const std::string &page) {
    const size_t hash = page.find('#');
    return hash == std::string::npos ? page + "?phone"
                                     : page.substr(0, hash) + "?phone" + page.substr(hash);
}

void showMenu(HWND window) {
    HMENU menu = CreatePopupMenu();
    if (menu == nullptr)
        return;
    AppendMenuA(menu, MF_STRING | MF_GRAYED, 0, g_state->tooltip.c_str());
    AppendMenuA(menu, MF_STRING | MF_GRAYED, 0, zeroconfText().c_str());
    AppendMenuA(menu, MF_SEPARATOR, 0, nullptr);
    if (!g_state->page.empty()) {
        AppendMenuA(menu, MF_STRING, kOpenPageCommand, "Open the remote page");
        AppendMenuA(menu, MF_STRING, kPhoneCommand, "Show the phone link (QR code)");
        AppendMenuA(menu, MF_STRING, kCopyPageCommand, "Copy the page's address");
        AppendMenuA(menu, MF_SEPARATOR, 0, nullptr);
    }
    AppendMenuA(menu, MF_STRING, kQuitCommand, "Quit");
    POINT at{};
    GetCursorPos(&at);
    // The menu closes when the user clicks elsewhere only if the window is
    // in the foreground.
    SetForegroundWindow(window);
    const auto chosen = static_cast<UINT>(TrackPopupMenu(
        menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x, at.y, 0, window, nullptr));
    DestroyMenu(menu);
    if (chosen == kQuitCommand)
        g_state->io.stop();
    else if (chosen == kOpenPageCommand)
        ShellExecuteA(window, "open", g_state->page.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    else if (chosen == kCopyPageCommand)
        copyText(window, g_state->page);
    else if (chosen == kPhoneCommand)
        ShellExecuteA(window, "open", phoneView(g_state->page).c_str(), nullptr, nullptr,
                      SW_SHOWNORMAL);
}

LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM w, LPARAM l) {
    State &s = *g_state;
    if (message == kListening || (s.taskbarCreated != 0 && message == s.taskbarCreated)) {
        showIcon(window);
        return 0;
    }
    if (message == kAnnounced) {
        if (s.iconShown)
            showIcon(window, true);
        return 0;
    }
    if (message == kEnded) {
        DestroyWindow(window);
        return 0;
    }
    if (message == kTrayMessage) {
        if (l == WM_RBUTTONUP || l == WM_LBUTTONUP)
            showMenu(window);
        return 0;
    }
    switch (message) {
    case WM_CLOSE:
    case WM_ENDSESSION:
        s.io.stop();
        return 0;
    case WM_DESTROY:
        if (s.iconShown)
            Shell_NotifyIconA(NIM_DELETE, &s.icon);
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcA(window, message, w, l);
    }
}

std::FILE *openLog(std::string &path, std::string &why) {
    const std::string folder = wl::relay::platform::logFolder(why);
    if (folder.empty())
        return nullptr;
    path = folder + "\\farcuerelay.log";
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data) &&
        (data.nFileSizeHigh != 0 || data.nFileSizeLow >= kLogLimit))
        MoveFileExA(path.c_str(), (path + ".1").c_str(), MOVEFILE_REPLACE_EXISTING);
    std::FILE *f = std::fopen(path.c_str(), "a");
    if (f == nullptr)
        why = "cannot write " + path;
    return f;
}

} // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
    wl::relay::platform::initProgram();
    // listen's options, with or without the word listen.
    std::vector<const char *> args{"farcuerelay", "listen"};
    for (int i = 1; i < __argc; ++i) {
        if (i == 1 && std::string(__argv[i]) == "listen")
            continue;
        args.push_back(__argv[i]);
    }
    const wl::relay::CommandLine c =
        wl::relay::parseCommandLine(static_cast<int>(args.size()), args.data());
    if (c.command == wl::relay::CommandLine::Command::Token) {
        std::string token, error;
        const bool ok =
            c.newToken ? wl::relay::renewToken(token, error) : wl::relay::loadToken(token, error);
        MessageBoxA(nullptr, (ok ? token : error).c_str(), kTitle,
                    MB_OK | (ok ? MB_ICONINFORMATION : MB_ICONERROR));
        return ok ? 0 : wl::relay::kListenUsage;
    }
    if (c.command != wl::relay::CommandLine::Command::Listen) {
        MessageBoxA(nullptr, c.text.c_str(), kTitle,
                    MB_OK | (c.textIsError ? MB_ICONERROR : MB_ICONINFORMATION));
        return c.status;
    }
    std::string logPath, why;
    std::FILE *log = openLog(logPath, why);
    if (log == nullptr) {
        MessageBoxA(nullptr, why.c_str(), kTitle, MB_OK | MB_ICONERROR);
        return wl::relay::kListenFailed;
    }

    State state;
    g_state = &state;
    state.taskbarCreated = RegisterWindowMessageA("TaskbarCreated");
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = windowProcedure;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = "FarcueRelayWindow";
    RegisterClassA(&windowClass);
    HWND window = CreateWindowA(windowClass.lpszClassName, kTitle, 0, 0, 0, 0, 0, nullptr, nullptr,
                                instance, nullptr);
    if (window == nullptr) {
        // No desktop to show an icon on (a session without one): the relay
        // serves all the same, until the process is ended.
        std::fprintf(log, "farcuerelay: no window for an icon; serving without one\n");
        std::fflush(log);
        const int status = wl::relay::runListen(
            c.listen, state.io, log, [](const std::vector<std::string> &) {}, state.error);
        if (!state.error.empty())
            std::fprintf(log, "%s\n", state.error.c_str());
        std::fclose(log);
        return status;
    }

    std::thread relay([&] {
        state.status = wl::relay::runListen(
            c.listen, state.io, log,
            [&](const std::vector<std::string> &where) {
                std::string tip = std::string(kTitle) + ":";
                for (const std::string &a : where)
                    tip += " " + a;
                state.tooltip = tip;
                PostMessageA(window, kListening, 0, 0);
            },
            state.error, &state.page,
            [&](const std::string &zeroconf) {
                {
                    std::lock_guard<std::mutex> lock(state.zeroconfLock);
                    state.zeroconf = zeroconf;
                }
                PostMessageA(window, kAnnounced, 0, 0);
            });
        PostMessageA(window, kEnded, 0, 0);
    });
    MSG message;
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
    state.io.stop();
    relay.join();
    if (!state.error.empty()) {
        std::fprintf(log, "%s\n", state.error.c_str());
        MessageBoxA(nullptr, (state.error + "\n\nLog: " + logPath).c_str(), kTitle,
                    MB_OK | MB_ICONERROR);
    }
    std::fclose(log);
    g_state = nullptr;
    return state.status;
}
