// Types of the talvor package: Talvor.dll for Node.js on Windows.
/// <reference types="node" />
import { EventEmitter } from 'events';

/** A port's link health (TalvorGetStatus, from Talvor.dll 1.2.0): talvor.h's TalvorStatus. */
export interface TalvorStatus {
    /** STATUS_SIZE */
    size: number;
    /** STATE_CLOSED, STATE_OPEN or STATE_GONE */
    state: number;
    /** Win32 code of the port's last failure, 0 when none */
    lastErrorCode: number;
    /** NEVER when nothing has come since the port was opened */
    msSinceLastByte: number;
    /** since the last keep-alive answered; NEVER when none */
    msSinceKeepAlive: number;
    /** in the receive queue */
    framesWaiting: number;
    /** in the send queue */
    messagesWaiting: number;
    reserved: number;
    // 64-bit counters; koffi gives a bigint only past 2^53, which a 4800-baud line never reaches.
    bytesReceived: number;
    framesStored: number;
    /** replaced in a full receive queue */
    framesReplaced: number;
    /** dropped: longer than 8191 bytes */
    framesTooLong: number;
    bytesOutsideFrames: number;
    keepAlivesAnswered: number;
    messagesWritten: number;
    /** empty, or 64 bytes and longer */
    messagesDropped: number;
    /** replaced in a full send queue */
    messagesReplaced: number;
    writesFailed: number;
    framingErrors: number;
    parityErrors: number;
    overrunErrors: number;
    breaks: number;
    /** times the device went away */
    deviceGone: number;
    /** from 1.3.0: emptied out of the send queue unwritten by a close or a reconnect */
    messagesCleared: number;
    /** from 1.3.0: times TalvorSetReconnect opened the device again */
    reconnects: number;
    /** from 1.3.0: since the last reconnect; NEVER when none */
    msSinceReconnect: number;
    reserved2: number;
}

/** An open COM port; made by open(). */
export class Port extends EventEmitter {
    private constructor(port: number);
    /** The library's slot, 1..9 (COMn for a port opened by number). */
    readonly port: number;
    /** 'COM4', or the device name given to open(). */
    readonly name: string;
    /** False once close() has been called. */
    readonly isOpen: boolean;
    /**
     * Queues 1..63 bytes (a string is taken as Latin-1), written as given: frame them
     * yourself. True when queued, false when the port is closed or its device gone (never
     * back-pressure). Throws a RangeError for other lengths, which the library would drop,
     * and for a string with a character above U+00FF.
     */
    send(message: Uint8Array | string): boolean;
    /**
     * send() as a stream's write: a string in `encoding` (Latin-1 when none), and
     * `callback(null)` once queued or `callback(error)` (code 'ETALVORCLOSED') when not;
     * without a callback that error is emitted as 'error'.
     */
    write(data: Uint8Array | string, callback?: (error: TalvorError | null) => void): boolean;
    write(data: string, encoding: BufferEncoding, callback?: (error: TalvorError | null) => void): boolean;
    /**
     * Stops the reader and closes the device; 'close' follows on the next tick. Messages
     * queued and not yet written are dropped (status().messagesCleared counts them); with
     * drain true (Talvor.dll 1.2.0) it closes once each message this Port queued has been
     * written, failed or was replaced, or the device is gone.
     */
    close(options?: { drain?: boolean }): void;
    /** See getStatus(). */
    status(): TalvorStatus;
    /** See lastError(). */
    lastError(): string;
    /**
     * Has the library keep the slot's last `bytes` of traffic and events in memory: 16384 to
     * 16777216, or 0 to turn it off (the default); kept across close and reopen. False when
     * the ring cannot be allocated; a RangeError for other sizes; code ETALVORNOEXPORT for a
     * Talvor.dll without TalvorSetTrace.
     */
    trace(bytes: number): boolean;
    /**
     * The trace's records, oldest first (TalvorTraceRecord of talvor.h, back to back): write
     * them to a file for talvor-monitor --trace-file and talvor-sim --replay-trace. Empty
     * while off.
     */
    getTrace(): Buffer;

    /** Lets the process end while the port is open, as socket.unref() does. */
    unref(): this;
    /** Undoes unref(). */
    ref(): this;
    /**
     * The frames from now on until the port closes; an 'error' rejects. Leaving the loop
     * early (break, return, throw) closes the port, as it destroys a stream.
     */
    [Symbol.asyncIterator](): AsyncIterableIterator<Buffer>;
    /** The same; with closeOnReturn false a loop left early leaves the port open. */
    iterator(options?: { closeOnReturn?: boolean }): AsyncIterableIterator<Buffer>;

    /** A frame from the device, brackets included; it may hold zero bytes. */
    on(event: 'frame' | 'data', listener: (frame: Buffer) => void): this;
    /** On the tick after open(), as a stream's 'open'. */
    on(event: 'open', listener: () => void): this;
    /** The link's state changed (STATE_*); needs Talvor.dll 1.2.0. */
    on(event: 'state', listener: (state: number) => void): this;
    /** Frames the library replaced in its full queue since the last 'frame': a slow listener. */
    on(event: 'lost', listener: (count: number) => void): this;
    /** code 'ETALVORGONE': the device went away; 'close' follows. */
    on(event: 'error', listener: (error: TalvorError) => void): this;
    /** Message 1126, relayed from another program. */
    on(event: 'aux', listener: () => void): this;
    /** The device is back, reopened by the library (open()'s reconnect option). */
    on(event: 'reconnect', listener: () => void): this;
    /** After close(), or with disconnected true when the device went away. */
    on(event: 'close', listener: (info: CloseInfo) => void): this;
    once(event: 'frame' | 'data', listener: (frame: Buffer) => void): this;
    once(event: 'open', listener: () => void): this;
    once(event: 'state' | 'lost', listener: (value: number) => void): this;
    once(event: 'error', listener: (error: TalvorError) => void): this;
    once(event: 'aux' | 'reconnect', listener: () => void): this;
    once(event: 'close', listener: (info: CloseInfo) => void): this;
    off(event: 'frame' | 'data', listener: (frame: Buffer) => void): this;
    off(event: 'open', listener: () => void): this;
    off(event: 'state' | 'lost', listener: (value: number) => void): this;
    off(event: 'error', listener: (error: TalvorError) => void): this;
    off(event: 'aux' | 'reconnect', listener: () => void): this;
    off(event: 'close', listener: (info: CloseInfo) => void): this;
}

/** What 'close' says. */
export interface CloseInfo {
    /** true when the device went away, false after close() */
    disconnected: boolean;
}

/** The package's errors: an Error with a code. */
export interface TalvorError extends Error {
    /**
     * open(): EACCES (access denied: another program may hold the port), EBUSY, ENOENT (no
     * such port), EINVAL (no serial device has that name), ETALVOROPEN (any other failure, or
     * open here already); ETALVORGONE, ETALVORCLOSED (write()), ETALVORPLATFORM,
     * ETALVORTHREAD, ETALVORLOAD, ETALVORNOEXPORT
     */
    code: string;
    /** the port concerned, where there is one */
    port?: number;
    /** open(): the Win32 code of the library's failure (5, 2 ...), 0 when none */
    lastErrorCode?: number;
}

/**
 * Opens COMport (1..9), or a device by name, at 4800 baud 8N1. Throws a RangeError for a bad
 * number, name or interval, and a TalvorError when the device cannot be opened (code EACCES,
 * EBUSY, ENOENT, EINVAL or ETALVOROPEN, with the library's text and lastErrorCode) or the
 * port is already open here (ETALVOROPEN), 'ETALVORPLATFORM' off Windows, 'ETALVORTHREAD' in
 * a worker thread.
 */
export function open(port: number | string, options?: OpenOptions): Port;

/** How open() opens. */
export interface OpenOptions {
    /**
     * While the device is gone, the library reopens it every so many ms (RECONNECT_MIN_MS to
     * RECONNECT_MAX_MS; Talvor.dll 1.3.0): 'state' says gone, then open and 'reconnect'
     * follows; send() gives false meanwhile. 0 (the default): 'error' and 'close' instead.
     */
    reconnect?: number;
}

/** A serial port of the machine, as list() gives it. */
export interface PortInfo {
    /** 'COM17': what open() takes */
    name: string;
    /** as Windows shows it: 'USB Serial Port (COM17)' */
    description: string;
    /** 'USB\\VID_0403&PID_6001&REV_0600'; '' when unknown */
    hardwareId: string;
    /** USB numbers, 0 when unknown */
    vendorId: number;
    productId: number;
    /** the slot of this library that has it open, 0 when none */
    slot: number;
}

/** The machine's serial ports (Talvor.dll 1.3.0; ETALVORNOEXPORT before). */
export function list(): PortInfo[];

/**
 * The port's TalvorStatus (also of a closed port: its last session's counters). Throws
 * (code 'ETALVORNOEXPORT') when the DLL has no TalvorGetStatus.
 */
export function getStatus(port: number): TalvorStatus;

/**
 * The text of the port's last failure (which step, why, the Win32 code); '' when none or when
 * the DLL has no TalvorGetLastError.
 */
export function lastError(port: number): string;

/**
 * Whether the loaded Talvor.dll exports this function (the link-health ones came in 1.2.0);
 * false off Windows.
 */
export function has(name: keyof TalvorExports): boolean;

/** The exports themselves, bound on first use; window handles are bigint, NULL is null. */
export interface TalvorExports {
    LoadSetDll(hostWindow: bigint | null): bigint | null;
    TalvorOpen(port: number): number;
    TalvorClose(port: number): number;
    TalvorSendMsg(port: number, message: Uint8Array, length: number): number;
    /** buffer: at least RECEIVE_BUFFER_SIZE bytes */
    TalvorGetMsg(port: number, buffer: Uint8Array): number;
    TalvorGetPort(port: number): number;
    /** status.size must be set (STATUS_SIZE); the other fields are filled in; 1 when filled */
    TalvorGetStatus(port: number, status: Partial<TalvorStatus> & { size: number }): number;
    /** text: capacity bytes (ERROR_TEXT_SIZE holds any); returns the text's length */
    TalvorGetLastError(port: number, text: Uint8Array, capacity: number): number;
    TalvorSetStatusMessage(message: number): number;
    /** from 1.3.0: reopen a gone device every intervalMs (RECONNECT_MIN_MS..RECONNECT_MAX_MS; 0 off) */
    TalvorSetReconnect(port: number, intervalMs: number): number;
    /** 1.3.0: slot port on a device by name ('COM17'); 1 when open */
    TalvorOpenName(port: number, device: string): number;
    /** 1.3.0: waits up to timeoutMs (INFINITE: no limit) for a frame; its length, 0 at the time-out */
    TalvorWaitMsg(port: number, buffer: Uint8Array, timeoutMs: number): number;
    /** 1.3.0: the port's frame event (a HANDLE), signalled while a frame waits */
    TalvorGetMsgEvent(port: number): bigint | null;
    /** 1.3.0: ports: capacity records of PORT_INFO_SIZE bytes, or null with capacity 0 */
    TalvorListPorts(ports: Uint8Array | null, capacity: number): number;
    /** keep the port's last bytes (16384..16777216; 0 off) of traffic in memory; 1 when set */
    TalvorSetTrace(port: number, bytes: number): number;
    /** records: capacity bytes, or null with capacity 0 (the bytes needed); -1 for bad arguments */
    TalvorGetTrace(port: number, records: Uint8Array | null, capacity: number): number;
}
export const dll: TalvorExports;

/** koffi's types of the package: TalvorStatus and TalvorPortInfo (koffi TypeObjects). */
export const types: { readonly TalvorStatus: unknown; readonly TalvorPortInfo: unknown };

/** The Talvor.dll of process.arch inside this package. */
export const dllPath: string;
/** The package's version, which is the DLL's. */
export const version: string;

export const MAX_PORTS: 9;
export const RECEIVE_BUFFER_SIZE: 8192;
export const MAX_MESSAGE_LENGTH: 63;
export const WM_HOST_MSG_ARRIVED: 1125;
export const WM_HOST_AUX_NOTIFY: 1126;
export const STATE_CLOSED: 0;
export const STATE_OPEN: 1;
export const STATE_GONE: 2;
export const NEVER: 4294967295;
export const STATUS_SIZE: 176;
export const RECONNECT_MIN_MS: 100;
export const RECONNECT_MAX_MS: 60000;
export const ERROR_TEXT_SIZE: 256;
export const INFINITE: 4294967295;
export const DEVICE_NAME_SIZE: 64;
export const PORT_INFO_SIZE: 592;
