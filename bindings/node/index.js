// talvor - Talvor.dll for Node.js on Windows, through koffi.
//
//   const talvor = require('talvor');
//   const port = talvor.open(4);                 // COM4; throws when it cannot be opened
//   port.on('frame', (frame) => { ... });        // a Buffer, brackets included
//   port.send('[HELLO]');                        // queued; written by the library
//   port.close();
//
// The package holds Talvor.dll for 64-bit and 32-bit Node.js and loads the one of
// process.arch on first use; it installs everywhere, and off Windows open() throws (code
// ETALVORPLATFORM). Notices come to a message-only window of this module, whose messages a
// timer takes from the thread's queue while a port is open, so Node's own event loop keeps
// running.
'use strict';

const path = require('path');
const EventEmitter = require('events');

const WM_USER = 0x0400;
const WM_APP = 0x8000;

const constants = Object.freeze({
    MAX_PORTS: 9,
    RECEIVE_BUFFER_SIZE: 8192, // TalvorGetMsg writes up to this many bytes
    MAX_MESSAGE_LENGTH: 63, // longer messages are dropped by the library
    WM_HOST_MSG_ARRIVED: WM_USER + 101, // 1125: one frame waits; wParam = port
    WM_HOST_AUX_NOTIFY: WM_USER + 102, // 1126: relay of 1026; wParam = port
    STATE_CLOSED: 0, // never opened, or closed (the last session's counters kept)
    STATE_OPEN: 1,
    STATE_GONE: 2, // open, but the device has gone away
    NEVER: 0xffffffff, // msSinceLastByte, msSinceKeepAlive: not since the port was opened
    STATUS_SIZE: 176, // sizeof(TalvorStatus); 152 before 1.3.0, the least TalvorGetStatus takes
    RECONNECT_MIN_MS: 100, // TalvorSetReconnect's interval bounds (0: off)
    RECONNECT_MAX_MS: 60000,
    ERROR_TEXT_SIZE: 256, // holds any text of TalvorGetLastError
    INFINITE: 0xffffffff, // TalvorWaitMsg without a time-out
    DEVICE_NAME_SIZE: 64, // TalvorOpenName takes shorter names
    PORT_INFO_SIZE: 592, // sizeof(TalvorPortInfo)
});

// Chosen by this module for TalvorSetStatusMessage; in WM_APP's range, which is the
// application's own.
const WM_STATE_CHANGED = WM_APP + 1;
// TalvorSetTrace's bounds besides 0 (TALVOR_TRACE_MIN_BYTES, TALVOR_TRACE_MAX_BYTES).
const TRACE_MIN_BYTES = 16384;
const TRACE_MAX_BYTES = 16777216;
const POLL_MS = 10;
const PM_REMOVE = 1;
const HWND_MESSAGE = -3;

const dllPath = path.join(__dirname, `win32-${process.arch}`, 'Talvor.dll');

// Every export of talvor.h, standard calling convention (callee pops), plain names also on
// 32-bit. Window handles are pointers, which koffi 3 gives as BigInt (null for NULL).
const PROTOTYPES = {
    LoadSetDll: 'void *__stdcall LoadSetDll(void *hostWindow)',
    TalvorOpen: 'int __stdcall TalvorOpen(int port)',
    TalvorClose: 'int __stdcall TalvorClose(int port)',
    TalvorSendMsg: 'int __stdcall TalvorSendMsg(int port, const uint8_t *message, int length)',
    TalvorGetMsg: 'int __stdcall TalvorGetMsg(int port, _Out_ uint8_t *buffer)',
    TalvorGetPort: 'int __stdcall TalvorGetPort(int port)',
    // Link health, from 1.2.0: bound when first used, so that an older DLL still loads.
    TalvorGetStatus: 'int __stdcall TalvorGetStatus(int port, _Inout_ TalvorStatus *status)',
    TalvorGetLastError: 'int __stdcall TalvorGetLastError(int port, _Out_ uint8_t *text, int capacity)',
    TalvorSetStatusMessage: 'int __stdcall TalvorSetStatusMessage(uint32_t message)',
    // From 1.3.0.
    TalvorSetReconnect: 'int __stdcall TalvorSetReconnect(int port, uint32_t intervalMs)',
    // Hosts without a window, any port, the list, from 1.3.0; bound when first used too.
    TalvorOpenName: 'int __stdcall TalvorOpenName(int port, const char *device)',
    TalvorWaitMsg: 'int __stdcall TalvorWaitMsg(int port, _Out_ uint8_t *buffer, uint32_t timeoutMs)',
    TalvorGetMsgEvent: 'void *__stdcall TalvorGetMsgEvent(int port)',
    // ports: a Buffer of capacity records (PORT_INFO_SIZE each, size set in the first), or null.
    TalvorListPorts: 'int __stdcall TalvorListPorts(void *ports, int capacity)',
    // The trace, from 1.4.0: records is a Buffer of capacity bytes, or null with capacity 0.
    TalvorSetTrace: 'int __stdcall TalvorSetTrace(int port, uint32_t bytes)',
    TalvorGetTrace: 'int __stdcall TalvorGetTrace(int port, void *records, int capacity)',
};

// TalvorStatus of talvor.h, 176 bytes on x86 and x64; koffi lays it out as the C compiler does.
// A 1.2.0 DLL fills the first 152 and leaves the 1.3.0 fields as they were (zero here).
const STATUS_FIELDS = {
    size: 'uint32_t',
    state: 'int32_t',
    lastErrorCode: 'uint32_t',
    msSinceLastByte: 'uint32_t',
    msSinceKeepAlive: 'uint32_t',
    framesWaiting: 'uint32_t',
    messagesWaiting: 'uint32_t',
    reserved: 'uint32_t',
    bytesReceived: 'uint64_t',
    framesStored: 'uint64_t',
    framesReplaced: 'uint64_t',
    framesTooLong: 'uint64_t',
    bytesOutsideFrames: 'uint64_t',
    keepAlivesAnswered: 'uint64_t',
    messagesWritten: 'uint64_t',
    messagesDropped: 'uint64_t',
    messagesReplaced: 'uint64_t',
    writesFailed: 'uint64_t',
    framingErrors: 'uint64_t',
    parityErrors: 'uint64_t',
    overrunErrors: 'uint64_t',
    breaks: 'uint64_t',
    deviceGone: 'uint64_t',
    messagesCleared: 'uint64_t',
    reconnects: 'uint64_t',
    msSinceReconnect: 'uint32_t',
    reserved2: 'uint32_t',
};

// TalvorPortInfo of talvor.h, 592 bytes on x86 and x64; the texts are char arrays (koffi.array
// with the String hint, made once koffi is loaded).
const PORT_INFO_FIELDS = {
    size: 'uint32_t',
    slot: 'int32_t',
    vendorId: 'uint32_t',
    productId: 'uint32_t',
    name: 64,
    description: 256,
    hardwareId: 256,
};

let koffi = null;
let lib = null;
let types = null; // koffi's TalvorStatus and TalvorPortInfo, made with the library
const bound = new Map(); // export name -> function, or null when the DLL lacks it

// Loaded on first use: requiring the package does nothing on a system that cannot run it.
function library() {
    if (lib === null) {
        if (process.platform !== 'win32') {
            throw Object.assign(new Error(`talvor: Talvor.dll is a Windows library (this is ${process.platform})`),
                { code: 'ETALVORPLATFORM' });
        }
        koffi = require('koffi');
        try {
            lib = koffi.load(dllPath);
        } catch (e) {
            const message = `talvor: cannot load ${dllPath} for ${process.arch}: ${e.message}`;
            throw Object.assign(new Error(message), { code: 'ETALVORLOAD' });
        }
        const portInfo = {};
        for (const [field, type] of Object.entries(PORT_INFO_FIELDS))
            portInfo[field] = typeof type === 'number' ? koffi.array('char', type, 'String') : type;
        types = {
            TalvorStatus: koffi.struct('TalvorStatus', STATUS_FIELDS),
            TalvorPortInfo: koffi.struct('TalvorPortInfo', portInfo),
        };
    }
    return lib;
}

function bind(name) {
    if (!bound.has(name)) {
        const dll = library();
        let f = null;
        try {
            f = dll.func(PROTOTYPES[name]);
        } catch (e) {
            // koffi cannot find the symbol: a DLL older than the function.
        }
        bound.set(name, f);
    }
    return bound.get(name);
}

// True when the loaded Talvor.dll exports `name` (the link-health functions came in 1.2.0);
// false off Windows, where no Talvor.dll can be loaded.
function has(name) {
    return process.platform === 'win32' && Object.prototype.hasOwnProperty.call(PROTOTYPES, name) &&
        bind(name) !== null;
}

function call(name, ...args) {
    const f = bind(name);
    if (f === null)
        throw Object.assign(new Error(`talvor: this Talvor.dll has no ${name}`), { code: 'ETALVORNOEXPORT' });
    return f(...args);
}

// The raw exports, bound on first access: talvor.dll.TalvorOpen(4) and so on.
const dll = {};
for (const name of Object.keys(PROTOTYPES))
    Object.defineProperty(dll, name, { enumerable: true, get: () => (...args) => call(name, ...args) });

function checkPort(port) {
    if (!Number.isInteger(port) || port < 1 || port > constants.MAX_PORTS)
        throw new RangeError(`talvor: port must be an integer from 1 to ${constants.MAX_PORTS}, not ${port}`);
}

// The text of the port's last failure (which step, why, the Win32 code), '' when there is
// none or the DLL has no TalvorGetLastError.
function lastError(port) {
    checkPort(port);
    if (!has('TalvorGetLastError'))
        return '';
    const text = Buffer.alloc(constants.ERROR_TEXT_SIZE);
    const length = call('TalvorGetLastError', port, text, text.length);
    return text.toString('latin1', 0, Math.max(0, Math.min(length, text.length - 1)));
}

// The port's TalvorStatus as an object; throws (code ETALVORNOEXPORT) when the DLL has no
// TalvorGetStatus.
function getStatus(port) {
    checkPort(port);
    library();
    const status = { size: koffi.sizeof(types.TalvorStatus) };
    if (call('TalvorGetStatus', port, status) !== 1)
        throw new Error(`talvor: TalvorGetStatus(${port}) failed`);
    return status;
}

// The module's window, shared by every port: the library relays notices to one window.
const win = {
    hwnd: null,
    procedure: null,
    timer: null,
    msg: null,
    receive: null,
    events: [], // [Port, event, argument] gathered by the window procedure
    api: null,
};
const ports = new Array(constants.MAX_PORTS + 1).fill(null);

function user32() {
    if (win.api === null) {
        library();
        const user = koffi.load('user32.dll');
        const kernel = koffi.load('kernel32.dll');
        const WNDPROC = koffi.proto(
            'intptr_t __stdcall TalvorWndProc(void *hwnd, uint32_t msg, uintptr_t wParam, intptr_t lParam)');
        const WNDCLASSA = koffi.struct('TalvorWndClassA', {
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
        win.api = {
            WNDPROC,
            GetModuleHandleA: kernel.func('void *__stdcall GetModuleHandleA(const char *name)'),
            GetLastError: kernel.func('uint32_t __stdcall GetLastError()'),
            RegisterClassA: user.func('uint16_t __stdcall RegisterClassA(const TalvorWndClassA *wc)'),
            CreateWindowExA: user.func('void *__stdcall CreateWindowExA(uint32_t exStyle, const char *className, ' +
                'const char *title, uint32_t style, int x, int y, int width, int height, intptr_t parent, ' +
                'void *menu, void *instance, void *param)'),
            DefWindowProcA: user.func(
                'intptr_t __stdcall DefWindowProcA(void *hwnd, uint32_t msg, uintptr_t wParam, intptr_t lParam)'),
            PeekMessageA: user.func(
                'int __stdcall PeekMessageA(void *msg, void *hwnd, uint32_t min, uint32_t max, uint32_t remove)'),
            DispatchMessageA: user.func('intptr_t __stdcall DispatchMessageA(void *msg)'),
            DestroyWindow: user.func('int __stdcall DestroyWindow(void *hwnd)'),
            WNDCLASSA,
        };
    }
    return win.api;
}

// Runs inside DispatchMessage: it only gathers, so that a listener's exception is thrown
// from the timer, not through the system's call of this procedure.
function windowProc(hwnd, msg, wParam, lParam) {
    const n = Number(wParam);
    const port = n >= 1 && n <= constants.MAX_PORTS ? ports[n] : null;
    switch (msg) {
    case constants.WM_HOST_MSG_ARRIVED:
        if (port !== null) {
            // One notice stands for one stored frame; after an overflow it may find none.
            const length = call('TalvorGetMsg', n, win.receive);
            if (length > 0)
                win.events.push([port, 'frame', Buffer.from(win.receive.subarray(0, length))]);
        }
        return 0;
    case constants.WM_HOST_AUX_NOTIFY:
        if (port !== null)
            win.events.push([port, 'aux', undefined]);
        return 0;
    case WM_STATE_CHANGED:
        if (port !== null)
            win.events.push([port, 'state', Number(lParam)]);
        return 0;
    }
    return win.api.DefWindowProcA(hwnd, msg, wParam, lParam);
}

function createWindow() {
    if (win.hwnd !== null)
        return;
    const api = user32();
    const instance = api.GetModuleHandleA(null);
    const className = `TalvorNodeHost${process.pid}`;
    if (win.procedure === null) {
        // Registered for the life of the process, as the class that calls it.
        const procedure = koffi.register(windowProc, koffi.pointer(api.WNDPROC));
        if (api.RegisterClassA({ lpfnWndProc: procedure, hInstance: instance, lpszClassName: className }) === 0) {
            koffi.unregister(procedure);
            throw new Error(`talvor: cannot register the window class (error ${api.GetLastError()})`);
        }
        win.procedure = procedure;
        win.msg = Buffer.alloc(64); // MSG is 48 bytes on x64
        win.receive = Buffer.alloc(constants.RECEIVE_BUFFER_SIZE);
    }
    // Message-only: never shown, no broadcasts; the library only needs a window whose
    // thread takes its messages.
    const hwnd = api.CreateWindowExA(0, className, 'Talvor', 0, 0, 0, 0, 0, HWND_MESSAGE, null, instance, null);
    if (hwnd === null)
        throw new Error(`talvor: cannot create the window (error ${api.GetLastError()})`);
    // Notices reach only ports opened after LoadSetDll.
    if (call('LoadSetDll', hwnd) === null) {
        api.DestroyWindow(hwnd);
        throw new Error('talvor: LoadSetDll failed');
    }
    if (has('TalvorSetStatusMessage'))
        call('TalvorSetStatusMessage', WM_STATE_CHANGED);
    win.hwnd = hwnd;
}

// Takes the window's messages (those of the library's child window too), until none is left
// or `limit` were taken.
function takeMessages(limit) {
    const api = win.api;
    for (let i = 0; i < limit && api.PeekMessageA(win.msg, win.hwnd, 0, 0, PM_REMOVE) !== 0; i++)
        api.DispatchMessageA(win.msg);
}

// Frames the library replaced in a full queue since the port's last look: a listener slower
// than the device. 0 without TalvorGetStatus.
function framesLost(port) {
    if (!has('TalvorGetStatus'))
        return 0;
    const replaced = getStatus(port.port).framesReplaced;
    const lost = replaced - port._replaced;
    port._replaced = replaced;
    return lost;
}

// Hands the gathered events to the listeners. A flood is taken in slices, so that the event
// loop runs.
function pump() {
    takeMessages(256);
    const events = win.events;
    win.events = [];
    const fetched = new Set();
    for (const [port, event] of events) {
        if (event === 'frame' && port.isOpen)
            fetched.add(port);
    }
    for (const port of fetched) {
        const lost = framesLost(port);
        if (lost > 0)
            events.unshift([port, 'lost', lost]);
    }
    // A listener may close a port: nothing of it is handed out after that.
    for (const [port, event, argument] of events) {
        if (!port.isOpen)
            continue;
        if (event === 'state') {
            port._state(argument);
        } else {
            port.emit(event, argument);
            // The serial-port habit: a Buffer per frame, as 'frame' gives it.
            if (event === 'frame' && port.isOpen)
                port.emit('data', argument);
        }
    }
}

// The timer runs while a port is open, and keeps the process alive as an open socket does,
// unless every open port was unref()'d.
function updateTimer() {
    const open = ports.filter((p) => p !== null);
    if (open.length > 0 && win.timer === null)
        win.timer = setInterval(pump, POLL_MS);
    else if (open.length === 0 && win.timer !== null) {
        clearInterval(win.timer);
        win.timer = null;
    }
    if (win.timer !== null) {
        if (open.some((p) => p._ref))
            win.timer.ref();
        else
            win.timer.unref();
    }
}

const MADE_BY_OPEN = Symbol('talvor.open');

function messageBytes(message) {
    if (typeof message === 'string') {
        const wide = /[^\u0000-\u00ff]/.exec(message);
        if (wide !== null) {
            throw new RangeError(`talvor: a string message takes one byte per character (Latin-1); ` +
                `U+${wide[0].codePointAt(0).toString(16).toUpperCase().padStart(4, '0')} has none: send a Buffer`);
        }
        message = Buffer.from(message, 'latin1');
    }
    if (!(message instanceof Uint8Array))
        throw new TypeError('talvor: a message is a Buffer, a Uint8Array or a string');
    if (message.length < 1 || message.length > constants.MAX_MESSAGE_LENGTH)
        throw new RangeError(`talvor: a message holds 1 to ${constants.MAX_MESSAGE_LENGTH} bytes, not ${message.length}`);
    return message;
}

// Win32 codes of a failed open, and the err.code each gets: as Node's own fs names them.
const OPEN_CODES = new Map([
    [5, 'EACCES'], // ERROR_ACCESS_DENIED: held by another program, or no access
    [32, 'EBUSY'], // ERROR_SHARING_VIOLATION
    [2, 'ENOENT'], // ERROR_FILE_NOT_FOUND: no such port
    [3, 'ENOENT'], // ERROR_PATH_NOT_FOUND
    [123, 'EINVAL'], // ERROR_INVALID_NAME: no serial device has that name
    [206, 'EINVAL'], // ERROR_FILENAME_EXCED_RANGE
]);

// The Error of an open the library refused: its text and Win32 code (lastErrorCode), and a
// code by that: EACCES, EBUSY, ENOENT, EINVAL, else ETALVOROPEN.
function openFailure(slot, name) {
    const lastErrorCode = has('TalvorGetStatus') ? getStatus(slot).lastErrorCode : 0;
    let why = lastError(slot);
    const step = 'Port is not found (CreateFile)';
    // The library names every failed CreateFile so; only 2 and 3 mean that.
    if (why.startsWith(step) && lastErrorCode !== 2 && lastErrorCode !== 3)
        why = 'CreateFile failed' + why.slice(step.length);
    const code = OPEN_CODES.get(lastErrorCode) || 'ETALVOROPEN';
    const cause = { EACCES: ': access is denied (another program may have it open)', EBUSY: ': it is in use',
        ENOENT: ': no such port', EINVAL: ': no serial device has that name' }[code] || '';
    return Object.assign(new Error(`talvor: cannot open ${name}${cause}${why ? ': ' + why : ''}`),
        { code, port: slot, lastErrorCode });
}

class Port extends EventEmitter {
    // Ports come from open(): a Port of its own would hold no port of the library.
    constructor(port, name, token) {
        if (token !== MADE_BY_OPEN)
            throw new TypeError('talvor: a Port comes from talvor.open(port), not from new Port()');
        super();
        this.port = port; // the slot, 1..9
        this.name = name; // 'COM4', or the name given to open()
        this._ref = true;
        this._replaced = 0;
        this._queued = 0; // messages send() queued this session
        this._draining = false;
        this._reconnect = false;
        this._lastState = constants.STATE_CLOSED;
        this._traceBytes = 0; // as last given to trace()
    }

    get isOpen() {
        return ports[this.port] === this;
    }

    // Queues 1..63 bytes (a Buffer or Uint8Array, or a string taken as Latin-1), written as
    // given: frame them yourself. True when queued, false when the port is closed (or its
    // device gone): never back-pressure. Other lengths, and characters above U+00FF, are
    // refused here: the library would drop them, and Latin-1 would cut them to a wrong byte.
    send(message) {
        const bytes = messageBytes(message);
        const queued = this.isOpen && call('TalvorSendMsg', this.port, bytes, bytes.length) === 1;
        if (queued)
            this._queued++;
        return queued;
    }

    // send() with the habits of Node's streams and serial ports: a string in `encoding`
    // (Latin-1 when none is given), and `callback(error)` once queued, or with an Error
    // (code ETALVORCLOSED) when it was not; without a callback that Error is emitted as
    // 'error'. Returns what send() does.
    write(data, encoding, callback) {
        if (typeof encoding === 'function') {
            callback = encoding;
            encoding = undefined;
        }
        const bytes = typeof data === 'string' && encoding !== undefined ? Buffer.from(data, encoding) : data;
        const queued = this.send(bytes);
        const error = queued ? null : Object.assign(
            new Error(`talvor: ${this.name} took no message: it is closed, or its device is gone`),
            { code: 'ETALVORCLOSED', port: this.port });
        if (typeof callback === 'function')
            process.nextTick(callback, error);
        else if (error !== null)
            process.nextTick(() => this.emit('error', error));
        return queued;
    }

    // Stops the reader and closes the device; frames not yet handed out and messages not yet
    // written are dropped. 'close' ({ disconnected: false }) follows on the next tick. With
    // { drain: true } (Talvor.dll 1.2.0) it closes once every message queued by this Port has
    // been written (or failed, or was replaced), or the device is gone; meanwhile the port
    // stays open.
    close(options = {}) {
        if (!options.drain || !this.isOpen || !has('TalvorGetStatus')) {
            this._end(false);
            return;
        }
        if (this._draining)
            return;
        this._draining = true;
        const look = () => {
            if (!this.isOpen)
                return;
            const s = getStatus(this.port);
            // The counters of this session: every fate a host message can have.
            const settled = s.messagesWritten + s.writesFailed + s.messagesReplaced + s.messagesDropped +
                s.messagesCleared;
            if (settled >= this._queued || s.state !== constants.STATE_OPEN)
                this._end(false);
            else
                setTimeout(look, POLL_MS);
        };
        look();
    }

    _end(disconnected) {
        if (!this.isOpen)
            return;
        call('TalvorClose', this.port);
        ports[this.port] = null;
        updateTimer();
        process.nextTick(() => this.emit('close', { disconnected }));
    }

    // The device went away, without a reconnect asked for: 'error' (code ETALVORGONE; thrown,
    // as by any emitter, when nobody listens), then the port is closed and 'close' says
    // { disconnected: true }. With one, 'state' says gone and later open, and 'reconnect'
    // follows the return.
    _state(state) {
        const back = this._lastState === constants.STATE_GONE && state === constants.STATE_OPEN;
        this._lastState = state;
        this.emit('state', state);
        if (back)
            this.emit('reconnect');
        // A 'state' listener that closed the port has dealt with it.
        else if (state === constants.STATE_GONE && !this._reconnect && this.isOpen)
            this._gone();
    }

    _gone() {
        const error = Object.assign(new Error(`talvor: the device on COM${this.port} went away`),
            { code: 'ETALVORGONE', port: this.port });
        try {
            this.emit('error', error);
        } finally {
            this._end(true);
        }
    }

    // Lets the process end while the port is open (as socket.unref() does); ref() undoes it.
    unref() {
        this._ref = false;
        updateTimer();
        return this;
    }

    ref() {
        this._ref = true;
        updateTimer();
        return this;
    }

    status() {
        return getStatus(this.port);
    }

    // Has the library keep the slot's last `bytes` of traffic and events in memory
    // (TRACE_MIN_BYTES..TRACE_MAX_BYTES of talvor.h; 0 turns it off and frees it). Kept by the
    // library across close and reopen. False when the library cannot allocate the ring.
    trace(bytes) {
        if (!Number.isInteger(bytes) || (bytes !== 0 && (bytes < TRACE_MIN_BYTES || bytes > TRACE_MAX_BYTES)))
            throw new RangeError(`talvor: a trace holds ${TRACE_MIN_BYTES} to ${TRACE_MAX_BYTES} bytes (0: off), not ${bytes}`);
        this._traceBytes = bytes;
        return call('TalvorSetTrace', this.port, bytes) === 1;
    }

    // The trace's records, oldest first (TalvorTraceRecord of talvor.h, back to back), as a
    // Buffer to write to a file for talvor-monitor --trace-file and talvor-sim --replay-trace;
    // empty while off.
    getTrace() {
        const needed = call('TalvorGetTrace', this.port, null, 0);
        // The ring's size holds every record; what was asked for now may have grown meanwhile.
        const records = Buffer.alloc(Math.max(needed + 65536, this._traceBytes));
        const length = call('TalvorGetTrace', this.port, records, records.length);
        return records.subarray(0, Math.max(0, length));
    }

    lastError() {
        return lastError(this.port);
    }

    // for await (const frame of port): the frames from now on, until the port closes; an
    // 'error' rejects. Frames come in while the loop body awaits something else. Leaving the
    // loop early (break, return, a throw) closes the port, as it destroys a stream.
    [Symbol.asyncIterator]() {
        return this.iterator();
    }

    // The same, and with { closeOnReturn: false } a loop left early leaves the port open.
    iterator(options = {}) {
        const closeOnReturn = options.closeOnReturn !== false;
        const frames = [];
        let failure = null;
        let done = !this.isOpen;
        let wake = null;
        const rouse = () => {
            if (wake !== null) {
                wake();
                wake = null;
            }
        };
        const onFrame = (frame) => {
            frames.push(frame);
            rouse();
        };
        const onError = (e) => {
            failure = e;
            rouse();
        };
        const onClose = () => {
            done = true;
            rouse();
        };
        const stop = () => {
            done = true;
            this.off('frame', onFrame);
            this.off('error', onError);
            this.off('close', onClose);
        };
        this.on('frame', onFrame);
        this.on('error', onError);
        this.on('close', onClose);
        return {
            next: async () => {
                while (frames.length === 0 && !done && failure === null)
                    await new Promise((resolve) => { wake = resolve; });
                if (frames.length > 0)
                    return { value: frames.shift(), done: false };
                stop();
                if (failure !== null) {
                    const e = failure;
                    failure = null;
                    throw e;
                }
                return { value: undefined, done: true };
            },
            return: async () => {
                stop();
                if (closeOnReturn)
                    this.close();
                return { value: undefined, done: true };
            },
            [Symbol.asyncIterator]() {
                return this;
            },
        };
    }
}

// The lowest slot that neither a Port of this module nor anyone else in the process has open.
function freeSlot() {
    for (let slot = 1; slot <= constants.MAX_PORTS; slot++) {
        if (ports[slot] === null && call('TalvorGetPort', slot) === 0)
            return slot;
    }
    throw Object.assign(new Error(`talvor: all ${constants.MAX_PORTS} slots are open`), { code: 'ETALVOROPEN' });
}

// Opens a port at 4800 8N1 and returns its Port: COMport for a number 1..9, or any serial
// device by name ('COM17', '\\.\NAME'; Talvor.dll 1.3.0) on the lowest free slot.
// options.reconnect: while the device is gone, the library reopens it every so many ms (100 to
// 60000; Talvor.dll 1.3.0), and send() gives false meanwhile. Throws a RangeError for a bad
// number, name or interval (a TypeError for an interval that is no number); an Error when the
// device cannot be opened, with code EACCES (access denied: held by another program), EBUSY,
// ENOENT (no such port), EINVAL (no serial device has that name) or ETALVOROPEN (any other
// failure, or open here already); ETALVORPLATFORM off Windows and ETALVORTHREAD in a worker
// thread.
function open(port, options = {}) {
    const reconnect = options.reconnect === undefined ? 0 : options.reconnect;
    if (typeof reconnect !== 'number') {
        throw new TypeError(`talvor: reconnect is a number of ms, not ${typeof reconnect} ` +
            `${JSON.stringify(reconnect)}`);
    }
    if (reconnect !== 0 && !(Number.isInteger(reconnect) && reconnect >= constants.RECONNECT_MIN_MS &&
        reconnect <= constants.RECONNECT_MAX_MS)) {
        throw new RangeError(`talvor: reconnect is 0 or ${constants.RECONNECT_MIN_MS} to ` +
            `${constants.RECONNECT_MAX_MS} ms, not ${reconnect}`);
    }
    const named = typeof port === 'string';
    if (named) {
        if (port.length === 0 || port.length >= constants.DEVICE_NAME_SIZE)
            throw new RangeError(`talvor: a device name has 1 to ${constants.DEVICE_NAME_SIZE - 1} characters`);
    } else {
        checkPort(port);
    }
    library();
    // The library relays every notice to one window, which only one thread can own.
    if (!require('worker_threads').isMainThread) {
        throw Object.assign(new Error('talvor: ports are opened on the main thread (the library has one host window per process)'),
            { code: 'ETALVORTHREAD' });
    }
    const name = named ? port : `COM${port}`;
    if (!named && ports[port] !== null)
        throw Object.assign(new Error(`talvor: ${name} is already open`), { code: 'ETALVOROPEN', port });
    createWindow();
    const slot = named ? freeSlot() : port;
    // What an earlier session of this slot still has on its way (its closing 'state' notice)
    // is taken now, while no Port has the number, and so dropped.
    takeMessages(Infinity);
    // The library keeps a slot's interval across closes: every opening sets its own.
    if (reconnect !== 0 || has('TalvorSetReconnect'))
        call('TalvorSetReconnect', slot, reconnect);
    if ((named ? call('TalvorOpenName', slot, name) : call('TalvorOpen', slot)) !== 1)
        throw openFailure(slot, name);
    const p = new Port(slot, name, MADE_BY_OPEN);
    p._reconnect = reconnect !== 0;
    ports[slot] = p;
    framesLost(p); // counts from this session's start
    updateTimer();
    // After the listeners that the caller adds at once, as a stream's 'open'.
    process.nextTick(() => {
        if (p.isOpen)
            p.emit('open');
    });
    return p;
}

// The machine's serial ports (Talvor.dll 1.3.0): { name, description, hardwareId, vendorId,
// productId, slot } each, slot being the slot of this library that has it open (0: none).
function list() {
    library();
    const record = types.TalvorPortInfo;
    const size = koffi.sizeof(record);
    for (;;) {
        const n = call('TalvorListPorts', null, 0);
        if (n <= 0)
            return [];
        const records = Buffer.alloc(n * size);
        records.writeUInt32LE(size, 0);
        const got = call('TalvorListPorts', records, n);
        if (got > n)
            continue; // a port came meanwhile: again, with room for it
        const found = [];
        for (let i = 0; i < got; i++) {
            const { name, description, hardwareId, vendorId, productId, slot } = koffi.decode(records, i * size, record);
            found.push({ name, description, hardwareId, vendorId, productId, slot });
        }
        return found;
    }
}

module.exports = {
    open,
    list,
    Port,
    getStatus,
    lastError,
    has,
    dll,
    dllPath,
    version: require('./package.json').version,
    // koffi's types of the package, for calls through talvor.dll; made on first use.
    types: Object.freeze({
        get TalvorStatus() {
            library();
            return types.TalvorStatus;
        },
        get TalvorPortInfo() {
            library();
            return types.TalvorPortInfo;
        },
    }),
    ...constants,
};
