// talvor_host.js - a host of Talvor.dll in Node.js: a window made through user32 whose window
// procedure is a JavaScript function (a koffi callback).
//
//   node talvor_host.js PORT [MESSAGE]
//
// Opens COM PORT (1..9), prints every frame the device sends and, once the first frame has
// come, sends MESSAGE once (default "[HELLO]"). Runs until its window is closed (WM_CLOSE),
// then prints the port's status (a closed port keeps its counters).
// Needs koffi (npm install koffi) and Talvor.dll beside this file.
'use strict';

const fs = require('fs');
const koffi = require('koffi');
const talvor = require('./talvor');

const WM_DESTROY = 0x0002;
const WM_CLOSE = 0x0010;
const WS_OVERLAPPEDWINDOW = 0x00cf0000;

const user32 = koffi.load('user32.dll');
const kernel32 = koffi.load('kernel32.dll');
const WNDPROC = koffi.proto(
    'intptr_t __stdcall WNDPROC(void *hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam)');
const WNDCLASSA = koffi.struct('WNDCLASSA', {
    style: 'uint32_t',
    lpfnWndProc: koffi.pointer(WNDPROC),
    cbClsExtra: 'int',
    cbWndExtra: 'int',
    hInstance: 'void *',
    hIcon: 'void *',
    hCursor: 'void *',
    hbrBackground: 'void *',
    lpszMenuName: 'const char *',
    lpszClassName: 'const char *',
});
const GetModuleHandleA = kernel32.func('void * __stdcall GetModuleHandleA(const char *name)');
const RegisterClassA = user32.func('uint16_t __stdcall RegisterClassA(const WNDCLASSA *wc)');
const CreateWindowExA = user32.func('void * __stdcall CreateWindowExA(uint32_t exStyle, ' +
    'const char *className, const char *title, uint32_t style, int x, int y, int width, ' +
    'int height, void *parent, void *menu, void *instance, void *param)');
const DefWindowProcA = user32.func(
    'intptr_t __stdcall DefWindowProcA(void *hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam)');
const DestroyWindow = user32.func('int __stdcall DestroyWindow(void *hwnd)');
const PostQuitMessage = user32.func('void __stdcall PostQuitMessage(int code)');
// MSG is only handed from GetMessage to DispatchMessage: a buffer large enough on x64 will do.
const GetMessageA = user32.func('int __stdcall GetMessageA(void *msg, void *hwnd, uint32_t min, uint32_t max)');
const TranslateMessage = user32.func('int __stdcall TranslateMessage(void *msg)');
const DispatchMessageA = user32.func('intptr_t __stdcall DispatchMessageA(void *msg)');

// Synchronous writes: while the message loop below runs, Node's own event loop does not, so
// console.log to a pipe would not be written until the end.
function print(line, fd = 1) {
    fs.writeSync(fd, line + '\n');
}

// Frames are bytes, not text: show the unprintable ones as \xNN.
function printable(bytes) {
    let text = '';
    for (const c of bytes) {
        text += c >= 0x20 && c < 0x7f && c !== 0x5c
            ? String.fromCharCode(c) : '\\x' + c.toString(16).toUpperCase().padStart(2, '0');
    }
    return text;
}

const args = process.argv.slice(2);
const port = Number(args[0]);
if (!Number.isInteger(port) || port < 1 || port > talvor.MAX_PORTS || args.length > 2) {
    print('usage: node talvor_host.js PORT [MESSAGE]   (PORT 1..9, MESSAGE 1..63 bytes)', 2);
    process.exit(2);
}
const message = args.length > 1 ? args[1] : '[HELLO]';
const dll = talvor.load();
let sent = false;

function printStatus() {
    const s = dll.getStatus(port);
    if (s === null)
        return;
    const states = ['closed', 'open', 'device gone'];
    const error = dll.lastError(port);
    print(`COM${port} status: ${states[s.state] || '?'}; ${s.framesStored} frames stored, ` +
        `${s.messagesWritten} messages written, ${s.keepAlivesAnswered} keep-alives answered, ` +
        `gone ${s.deviceGone} times; last error: ${error || 'none'}`);
}

function windowProc(hwnd, msg, wParam, lParam) {
    switch (msg) {
    case talvor.WM_HOST_MSG_ARRIVED: {
        const from = Number(wParam);
        const frame = dll.getFrame(from); // one notice stands for one stored frame
        if (frame !== null) {
            print(`COM${from} frame ${printable(frame)} (${frame.length} bytes)`);
            if (!sent) {
                // Queued here, written by the library's reader thread.
                sent = dll.send(from, message);
                print(`COM${from} ${sent ? 'sent' : 'could not send'} ${message}`);
            }
        }
        return 0;
    }
    case WM_CLOSE:
        DestroyWindow(hwnd);
        return 0;
    case WM_DESTROY:
        // Close while the window exists: the library's notification window is its child.
        dll.TalvorClose(port);
        print(`COM${port} closed`);
        printStatus();
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcA(hwnd, msg, wParam, lParam);
}

// Registered for as long as the window lives: the system calls it on this thread, from
// DispatchMessage and from the window functions above.
const procedure = koffi.register(windowProc, koffi.pointer(WNDPROC));
const instance = GetModuleHandleA(null);
const className = 'TalvorExampleHost';
RegisterClassA({ lpfnWndProc: procedure, hInstance: instance, lpszClassName: className });
// Never shown; the library only needs a window whose thread runs a message loop.
const window = CreateWindowExA(0, className, 'Talvor example host', WS_OVERLAPPEDWINDOW,
    0, 0, 300, 200, null, null, instance, null);
if (window === null || dll.LoadSetDll(window) === null) {
    print('talvor_host.js: cannot create the windows', 2);
    process.exit(1);
}
if (dll.TalvorOpen(port) !== 1) {
    print(`talvor_host.js: cannot open COM${port}: ${dll.lastError(port)}`, 2);
    DestroyWindow(window);
    process.exit(1);
}
print(`COM${port} open`);

const msg = Buffer.alloc(64);
while (GetMessageA(msg, null, 0, 0) > 0) {
    TranslateMessage(msg);
    DispatchMessageA(msg);
}
koffi.unregister(procedure);
