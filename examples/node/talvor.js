// talvor.js - Talvor.dll for Node.js on Windows through koffi (npm install koffi).
// Run a node.exe of the DLL's architecture: a 32-bit Node.js needs the 32-bit DLL.
'use strict';

const path = require('path');
const koffi = require('koffi');

const WM_USER = 0x0400;
const RECEIVE_BUFFER_SIZE = 8192; // TalvorGetMsg writes up to this many bytes

// The six exports: standard calling convention (callee pops), plain names also on 32-bit.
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
    };
    const buffer = Buffer.alloc(RECEIVE_BUFFER_SIZE);

    // The oldest stored frame of the port, brackets included, or null. Frames may hold zero
    // bytes: the result gives the length.
    dll.getFrame = (port) => {
        const n = dll.TalvorGetMsg(port, buffer);
        return n > 0 ? Buffer.from(buffer.subarray(0, n)) : null;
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
    MAX_PORTS: 9,
    RECEIVE_BUFFER_SIZE,
    WM_HOST_MSG_ARRIVED: WM_USER + 101, // 1125: one frame waits; wParam = port
    WM_HOST_AUX_NOTIFY: WM_USER + 102, // 1126; wParam = port
};
