#include "test_window.h"

#include <cstring>

namespace {
const char CLASS_NAME[] = "TalvorTestWindow";
}

TestWindow::TestWindow() : hwnd_(NULL)
{
    WNDCLASSA wc;
    ZeroMemory(&wc, sizeof wc);
    wc.lpfnWndProc = Proc;
    wc.hInstance = GetModuleHandleA(NULL);
    wc.lpszClassName = CLASS_NAME;
    RegisterClassA(&wc);  // fails harmlessly when already registered
    hwnd_ = CreateWindowExA(0, CLASS_NAME, "test", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, NULL,
                            NULL, wc.hInstance, this);
    SetWindowLongPtrA(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

TestWindow::~TestWindow()
{
    if (hwnd_ != NULL)
        DestroyWindow(hwnd_);
}

LRESULT CALLBACK TestWindow::Proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    TestWindow* self = reinterpret_cast<TestWindow*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
    if (self != NULL && message >= WM_USER) {
        PostedMessage m = {message, wParam, lParam};
        self->messages_.push_back(m);
        return 0;
    }
    return DefWindowProcA(hwnd, message, wParam, lParam);
}

void TestWindow::Pump()
{
    // Bounded, so that a device flooding frames cannot keep the caller here.
    MSG msg;
    for (int i = 0; i < 1000 && PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE); ++i) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
}

size_t TestWindow::WaitFor(UINT message, size_t count, DWORD deadlineMs)
{
    ULONGLONG end = GetTickCount64() + deadlineMs;
    for (;;) {
        Pump();
        if (Count(message) >= count)
            break;
        ULONGLONG now = GetTickCount64();
        if (now >= end)
            break;
        MsgWaitForMultipleObjects(0, NULL, FALSE, (DWORD)(end - now), QS_ALLINPUT);
    }
    return Count(message);
}

size_t TestWindow::Count(UINT message) const
{
    size_t n = 0;
    for (size_t i = 0; i < messages_.size(); ++i)
        n += messages_[i].message == message;
    return n;
}

std::vector<PostedMessage> TestWindow::Of(UINT message) const
{
    std::vector<PostedMessage> out;
    for (size_t i = 0; i < messages_.size(); ++i) {
        if (messages_[i].message == message)
            out.push_back(messages_[i]);
    }
    return out;
}

namespace {
struct ClassCount {
    const char* name;
    int count;
};

BOOL CALLBACK CountIfOfClass(HWND child, LPARAM param)
{
    ClassCount* c = reinterpret_cast<ClassCount*>(param);
    char name[64] = "";
    GetClassNameA(child, name, sizeof name);
    if (std::strcmp(name, c->name) == 0)
        ++c->count;
    return TRUE;
}
}  // namespace

int ChildrenOfClass(HWND parent, const char* className)
{
    ClassCount c = {className, 0};
    EnumChildWindows(parent, CountIfOfClass, reinterpret_cast<LPARAM>(&c));
    return c.count;
}
