// A window on the test's thread that records the messages posted to it. Test scaffolding.
#pragma once

#include <windows.h>

#include <vector>

struct PostedMessage {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};

class TestWindow {
public:
    // A top-level hidden window (a child window needs a parent; this one can be one).
    TestWindow();
    ~TestWindow();

    HWND Handle() const { return hwnd_; }

    // Pumps this thread's messages until `count` messages numbered `message` have arrived
    // or the deadline passes; returns how many there are.
    size_t WaitFor(UINT message, size_t count, DWORD deadlineMs);
    // Pumps what is queued now (at most 1000 messages), without waiting.
    void Pump();
    size_t Count(UINT message) const;
    std::vector<PostedMessage> Of(UINT message) const;
    void Clear() { messages_.clear(); }

private:
    TestWindow(const TestWindow&);
    TestWindow& operator=(const TestWindow&);
    static LRESULT CALLBACK Proc(HWND, UINT, WPARAM, LPARAM);

    HWND hwnd_;
    std::vector<PostedMessage> messages_;
};

// Child windows of `parent` (at any depth) whose class is `className`.
int ChildrenOfClass(HWND parent, const char* className);
