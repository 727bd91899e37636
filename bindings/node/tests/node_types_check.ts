// A TypeScript user of the installed talvor package: compiled with --strict against its
// index.d.ts (never run). Each @ts-expect-error line must be refused, or tsc fails: the types
// must be as narrow as the package is.
import * as talvor from 'talvor';
import { on } from 'events';

export async function use(): Promise<number> {
    const port: talvor.Port = talvor.open(4);
    port.on('frame', (frame: Buffer) => {
        const queued: boolean = port.send(frame.subarray(0, 3));
        void queued;
    });
    port.on('state', (state: number) => {
        if (state === talvor.STATE_GONE)
            port.close();
    });
    port.once('close', (info: talvor.CloseInfo) => info.disconnected);
    port.on('error', (e: talvor.TalvorError) => e.code === 'ETALVORGONE');
    port.on('lost', (count: number) => count);
    port.unref().ref();
    const named: talvor.Port = talvor.open('COM17');
    const where: string = named.name;
    const listed: talvor.PortInfo[] = talvor.list();
    void [where, listed.map((p) => p.name + p.slot)];
    for await (const frame of port) {
        const bytes: Buffer = frame;
        void bytes;
        break;
    }
    port.send('[x]');
    port.send(new Uint8Array([0x5b, 0x5d]));
    const status: talvor.TalvorStatus = port.status();
    const text: string = port.lastError() + talvor.lastError(4);
    const isOpen: boolean = port.isOpen;
    const buffer = Buffer.alloc(talvor.RECEIVE_BUFFER_SIZE);
    const length: number = talvor.dll.TalvorGetMsg(port.port, buffer);
    const window: bigint | null = talvor.dll.LoadSetDll(null);
    const health: boolean = talvor.has('TalvorGetStatus');
    for await (const [frame] of on(port, 'frame')) {
        void frame;
        break;
    }
    void [text, isOpen, window, health, talvor.types.TalvorStatus, talvor.dllPath];
    const version: string = talvor.version;
    void version;

    // @ts-expect-error: a frame is a Buffer
    port.on('frame', (frame: string) => frame);
    // @ts-expect-error: 'close' says how
    port.on('close', (info: number) => info);
    // @ts-expect-error: no such event
    port.on('drain', () => undefined);
    // @ts-expect-error: 'data' gives a Buffer, as 'frame' does
    port.on('data', (frame: string) => frame);
    port.on('open', () => undefined);
    const queued: boolean = port.write('[w]', 'latin1', (error) => void (error === null || error.code));
    void queued;
    // @ts-expect-error: a callback gets an error or null
    port.write('[w]', (error: string) => error);
    void port.iterator({ closeOnReturn: false });
    // @ts-expect-error: ports come from open()
    new talvor.Port(4);
    // @ts-expect-error: not an export of talvor.h
    talvor.has('TalvorNoSuchThing');
    // @ts-expect-error: a message is bytes or a string
    port.send(42);
    // @ts-expect-error: the port number is read-only
    port.port = 5;
    // @ts-expect-error: status() never gives null
    const none: null = port.status();
    void none;
    return status.framesStored + status.deviceGone + length + talvor.WM_HOST_MSG_ARRIVED;
}
