// talvor.js - Talvor.dll for Node.js on Windows through koffi (npm install koffi).
// Run a node.exe of the DLL's architecture: a 32-bit Node.js needs the 32-bit DLL.
'use strict';

const path = require('path');
const koffi = require('koffi');

const WM_USER = 0x0400;
const RECEIVE_BUFFER_SIZE = 8192; // TalvorGetMsg writes up to this many bytes
const ERROR_TEXT_SIZE = 256; // holds any text of TalvorGetLastError

// TalvorGetStatus's structure: the same 176 bytes on x86 and x64 (no padding). The 64-bit
// counters come back as numbers (as BigInt past 2^53).
const TalvorStatus = koffi.struct('TalvorStatus', {
    size: 'uint32_t', // set before the call: koffi.sizeof(TalvorStatus)
    state: 'int32_t', // STATE_CLOSED, STATE_OPEN, STATE_GONE
    lastErrorCode: 'uint32_t', // Win32 code of the last failure, 0 when none
    msSinceLastByte: 'uint32_t', // NEVER when none
    msSinceKeepAlive: 'uint32_t', // since the last "[1S]" answered; NEVER when none
    framesWaiting: 'uint32_t',
    messagesWaiting: 'uint32_t',
    reserved: 'uint32_t',
    bytesReceived: 'uint64_t',
    framesStored: 'uint64_t',
    framesReplaced: 'uint64_t', // replaced in a full receive queue
    framesTooLong: 'uint64_t', // dropped: longer than 8191 bytes
    bytesOutsideFrames: 'uint64_t',
    keepAlivesAnswered: 'uint64_t',
    messagesWritten: 'uint64_t',
    messagesDropped: 'uint64_t', // empty, or 64 bytes and longer
    messagesReplaced: 'uint64_t', // replaced in a full send queue
    writesFailed: 'uint64_t',
    framingErrors: 'uint64_t',
    parityErrors: 'uint64_t',
    overrunErrors: 'uint64_t', // CE_OVERRUN and CE_RXOVER
    breaks: 'uint64_t',
    deviceGone: 'uint64_t', // times the device went away
    messagesCleared: 'uint64_t', // 1.3.0: emptied out of the send queue by a close or reconnect
    reconnects: 'uint64_t', // 1.3.0: times TalvorSetReconnect opened the device again
    msSinceReconnect: 'uint32_t', // 1.3.0: NEVER when none
    reserved2: 'uint32_t',
});
// TalvorListPorts's record: the same 592 bytes on x86 and x64; the texts come as strings.
const TalvorPortInfo = koffi.struct('TalvorPortInfo', {
    size: 'uint32_t', // set in the first record: koffi.sizeof(TalvorPortInfo)
    slot: 'int32_t', // the slot that has the port open, 0 when none
    vendorId: 'uint32_t', // USB numbers from the hardware id, 0 when unknown
    productId: 'uint32_t',
    name: koffi.array('char', 64, 'String'), // 'COM17'
    description: koffi.array('char', 256, 'String'), // 'USB Serial Port (COM17)'
    hardwareId: koffi.array('char', 256, 'String'),
});
const INFINITE = 0xffffffff; // TalvorWaitMsg without a time-out
const STATUS_FIELDS = [
    'state', 'lastErrorCode', 'msSinceLastByte', 'msSinceKeepAlive', 'framesWaiting',
    'messagesWaiting', 'reserved', 'bytesReceived', 'framesStored', 'framesReplaced',
    'framesTooLong', 'bytesOutsideFrames', 'keepAlivesAnswered', 'messagesWritten',
    'messagesDropped', 'messagesReplaced', 'writesFailed', 'framingErrors', 'parityErrors',
    'overrunErrors', 'breaks', 'deviceGone', 'messagesCleared', 'reconnects', 'msSinceReconnect',
    'reserved2',
];

// The exports: standard calling convention (callee pops), plain names also on 32-bit.
// A window handle is a pointer, which koffi gives as a BigInt (null for NULL).
function load(dllPath = path.join(__dirname, 'Talvor.dll')) {
    const lib = koffi.load(dllPath);
    const dll = {
        LoadSetDll: lib.func('void * __stdcall LoadSetDll(void *hostWindow)'),
        TalvorOpen: lib.func('int __stdcall TalvorOpen(int port)'),
        TalvorClose: lib.func('int __stdcall TalvorClose(int port)'),
        TalvorSendMsg: lib.func('int __stdcall TalvorSendMsg(int port, const uint8_t *message, int length)'),
        TalvorGetMsg: lib.func('int __stdcall TalvorGetMsg(int port, _Out_ uint8_t *buffer)'),
        TalvorGetPort: lib.func('int __stdcall TalvorGetPort(int port)'),
        // Link health (1.2.0).
        TalvorGetStatus: lib.func('int __stdcall TalvorGetStatus(int port, _Inout_ TalvorStatus *status)'),
        TalvorGetLastError: lib.func('int __stdcall TalvorGetLastError(int port, _Out_ uint8_t *text, int capacity)'),
        TalvorSetStatusMessage: lib.func('int __stdcall TalvorSetStatusMessage(uint32_t message)'),
        // Reconnection (1.3.0): reopen a gone device every intervalMs (100..60000; 0 off).
        TalvorSetReconnect: lib.func('int __stdcall TalvorSetReconnect(int port, uint32_t intervalMs)'),
        // Hosts without a window, any port, the list of ports (1.3.0).
        TalvorOpenName: lib.func('int __stdcall TalvorOpenName(int port, const char *device)'),
        // Blocks the calling thread: call it on a worker, or through koffi's .async().
        TalvorWaitMsg: lib.func('int __stdcall TalvorWaitMsg(int port, _Out_ uint8_t *buffer, uint32_t timeoutMs)'),
        TalvorGetMsgEvent: lib.func('void * __stdcall TalvorGetMsgEvent(int port)'),
        TalvorListPorts: lib.func('int __stdcall TalvorListPorts(void *ports, int capacity)'),
    };
    const buffer = Buffer.alloc(RECEIVE_BUFFER_SIZE);
    const errorText = Buffer.alloc(ERROR_TEXT_SIZE);

    // The port's status as an object with the fields of TalvorStatus, or null for a bad port.
    dll.getStatus = (port) => {
        const status = { size: koffi.sizeof(TalvorStatus) };
        for (const field of STATUS_FIELDS)
            status[field] = 0;
        return dll.TalvorGetStatus(port, status) === 1 ? status : null;
    };
    // The port's last failure ('' for none): which step failed, why, and the Win32 code.
    dll.lastError = (port) => {
        const n = dll.TalvorGetLastError(port, errorText, errorText.length);
        return errorText.toString('latin1', 0, n);
    };

    // The oldest stored frame of the port, brackets included, or null. Frames may hold zero
    // bytes: the result gives the length.
    dll.getFrame = (port) => {
        const n = dll.TalvorGetMsg(port, buffer);
        return n > 0 ? Buffer.from(buffer.subarray(0, n)) : null;
    };
    // The machine's serial ports as objects with the fields of TalvorPortInfo.
    dll.listPorts = () => {
        const size = koffi.sizeof(TalvorPortInfo);
        const n = dll.TalvorListPorts(null, 0);
        if (n <= 0)
            return [];
        const records = Buffer.alloc(n * size);
        records.writeUInt32LE(size, 0);
        const got = Math.min(dll.TalvorListPorts(records, n), n);
        const ports = [];
        for (let i = 0; i < got; i++)
            ports.push(koffi.decode(records, i * size, TalvorPortInfo));
        return ports;
    };
    // Queues 1..63 bytes (a Buffer, or a string taken as Latin-1); true when queued.
    dll.send = (port, message) => {
        const bytes = Buffer.isBuffer(message) ? message : Buffer.from(message, 'latin1');
        return dll.TalvorSendMsg(port, bytes, bytes.length) === 1;
    };
    return dll;
}

module.exports = {
    load,
    TalvorStatus,
    TalvorPortInfo,
    INFINITE,
    MAX_PORTS: 9,
    RECEIVE_BUFFER_SIZE,
    ERROR_TEXT_SIZE,
    STATE_CLOSED: 0,
    STATE_OPEN: 1,
    STATE_GONE: 2, // open, but the device has gone away: reopen the port
    NEVER: 0xffffffff, // msSinceLastByte, msSinceKeepAlive when it never happened
    WM_HOST_MSG_ARRIVED: WM_USER + 101, // 1125: one frame waits; wParam = port
    WM_HOST_AUX_NOTIFY: WM_USER + 102, // 1126; wParam = port
};
