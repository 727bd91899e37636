// The installed talvor package when the user's code or the device misbehaves, under Node.js
// for Windows; node_package_test.cpp drives each mode and judges the lines printed.
//
//   node node_behaviour.js slow PORT COUNT  a listener that takes 100 ms a frame: prints
//                                           "frame N" and "lost N" as they come, and closes
//                                           once COUNT frames are accounted for
//   node node_behaviour.js unplug PORT      prints 'state', 'error' and 'close' until closed
//   node node_behaviour.js reopen PORT      open, close at the first 'state', open again:
//                                           every 'state' of the second port until its
//                                           STATE_OPEN
//   node node_behaviour.js unref PORT       an unref()'d open port: the process ends anyway
//   node node_behaviour.js worker PORT      open() in a worker thread
//   node node_behaviour.js reconnect PORT   open(PORT, { reconnect: 200 }): 'state' and
//                                           'reconnect', send() while gone and after
//   node node_behaviour.js named NAME       open(NAME) with slot 1 taken, and list()
//   node node_behaviour.js trace PORT       trace(65536), then at the first frame the kinds of
//                                           getTrace()'s records in order (reads joined), and
//                                           trace(0)
//   node node_behaviour.js habits PORT      'open', 'data' and write() as serial-port users
//                                           write them: writes at "[d]", closes at the next
//                                           frame
//   node node_behaviour.js drain PORT       five 62-byte messages, then close({ drain: true })
//   node node_behaviour.js iterate PORT     for await left by break (the port closes), then
//                                           with closeOnReturn false (it stays open)
'use strict';

const fs = require('fs');
const talvor = require('talvor');

// Synchronous writes: under Wine a console.log to a pipe fails (EBADF).
function print(line) {
    fs.writeSync(1, line + '\n');
}

const sleeper = new Int32Array(new SharedArrayBuffer(4));
function busy(ms) {
    Atomics.wait(sleeper, 0, 0, ms);
}

const modes = {
    slow(port, count) {
        const p = talvor.open(port);
        let frames = 0;
        let lost = 0;
        const account = () => {
            if (frames + lost >= count)
                p.close();
        };
        p.on('frame', () => {
            print(`frame ${++frames}`);
            busy(100);
            account();
        });
        p.on('lost', (n) => {
            lost += n;
            print(`lost ${n}`);
            account();
        });
        p.on('close', () => print(`closed: ${frames} frames, ${lost} lost`));
        print(`COM${port} open`);
    },

    unplug(port) {
        const p = talvor.open(port);
        p.on('state', (state) => print(`state ${state}`));
        p.on('error', (e) => print(`error ${e.code} ${e.message}`));
        p.on('close', (how) => print(`close disconnected ${how.disconnected}, isOpen ${p.isOpen}, ` +
            `send ${p.send('[x]')}`));
        print(`COM${port} open`);
    },

    reopen(port) {
        const first = talvor.open(port);
        first.once('state', () => {
            // Its closing notice is on its way while the second port opens.
            first.close();
            const p = talvor.open(port);
            p.on('state', (state) => {
                print(`state ${state}`);
                if (state === talvor.STATE_OPEN)
                    p.close();
            });
            print(`COM${port} open again`);
        });
    },

    unref(port) {
        talvor.open(port).unref();
        print(`COM${port} open, unref()'d`);
    },

    reconnect(port) {
        const p = talvor.open(port, { reconnect: 200 });
        p.on('state', (state) => {
            print(`state ${state}`);
            if (state === talvor.STATE_GONE)
                print(`send while gone: ${p.send('[x]')}`);
        });
        p.on('error', (e) => print(`error ${e.code}`));
        p.on('reconnect', () => {
            print(`reconnect, send: ${p.send('[back]')}, reconnects ${p.status().reconnects}`);
            setTimeout(() => p.close(), 500); // the message is written meanwhile
        });
        p.on('close', (how) => print(`close disconnected ${how.disconnected}`));
        print(`COM${port} open`);
    },

    named(_, __, name) {
        const first = talvor.open(1);
        const p = talvor.open(name);
        print(`${p.name} open on slot ${p.port}, TalvorGetPort ${talvor.dll.TalvorGetPort(p.port)}`);
        for (const info of talvor.list()) {
            if (info.name === name)
                print(`listed ${info.name}, slot ${info.slot}`);
        }
        p.close();
        first.close();
        try {
            talvor.open('COM99');
        } catch (e) {
            print(`open('COM99'): ${e.code}`);
        }
    },

    trace(port) {
        const p = talvor.open(port);
        for (const bad of [1, 16383, 16777217, 0.5])
            try {
                p.trace(bad);
            } catch (e) {
                print(`trace(${bad}): ${e.name}`);
            }
        print(`trace: ${p.trace(65536)}, getTrace: ${p.getTrace().length > 0}`);
        p.on('frame', (frame) => {
            const records = p.getTrace();
            const kinds = [];
            for (let at = 0; at < records.length; at += records.readUInt32LE(at)) {
                const kind = records.readUInt16LE(at + 4);
                if (kind !== 1 || kinds[kinds.length - 1] !== 1)
                    kinds.push(kind);
            }
            print(`frame ${frame.toString('latin1')}, trace kinds ${kinds.join(' ')}`);
            p.trace(0);
            print(`off: ${p.getTrace().length}`);
            p.close();
        });
        print(`COM${port} open`);
    },

    habits(port) {
        const p = talvor.open(port);
        p.on('open', () => print(`open event, isOpen ${p.isOpen}`));
        p.on('data', (data) => {
            const text = data.toString('latin1');
            print(`data ${text}, a Buffer: ${Buffer.isBuffer(data)}`);
            if (text === '[d]') {
                p.write(Buffer.from('[w1]'), (error) => {
                    print(`write callback: ${error}`);
                    p.write('[w2]', 'latin1', (e) => print(`write with an encoding: ${e}`));
                });
                return;
            }
            p.close();
            p.write('[x]', (e) => print(`write after close: ${e.code}`));
            p.on('error', (e) => print(`error event without a callback: ${e.code}`));
            print(`write after close returns ${p.write('[y]')}`);
        });
        print(`COM${port} open`);
    },

    drain(port) {
        const p = talvor.open(port);
        for (let i = 0; i < 5; i++)
            p.send(`[${i}${'x'.repeat(59)}]`);
        p.close({ drain: true });
        p.on('close', () => {
            const s = p.status();
            print(`closed: ${s.messagesWritten} written, ${s.messagesCleared} cleared`);
        });
    },

    async iterate(port) {
        const first = talvor.open(port);
        print(`COM${port} open`);
        for await (const frame of first) {
            print(`frame ${frame.toString('latin1')}`);
            break;
        }
        print(`after break: isOpen ${first.isOpen}, TalvorGetPort ${talvor.dll.TalvorGetPort(port)}`);
        const second = talvor.open(port);
        print(`COM${port} open again`);
        for await (const frame of second.iterator({ closeOnReturn: false })) {
            print(`frame ${frame.toString('latin1')}`);
            break;
        }
        print(`after break with closeOnReturn false: isOpen ${second.isOpen}`);
        second.close();
    },

    worker(port) {
        const { Worker } = require('worker_threads');
        const w = new Worker(`
            const { parentPort } = require('worker_threads');
            try {
                require(${JSON.stringify(require.resolve("talvor"))}).open(${port}).close();
                parentPort.postMessage('opened');
            } catch (e) {
                parentPort.postMessage(e.code + ': ' + e.message);
            }`, { eval: true });
        w.on('message', (m) => print(`worker: ${m}`));
        w.on('error', (e) => print(`worker error: ${e.stack}`));
    },
};

const [mode, port, count] = process.argv.slice(2);
modes[mode](Number(port), Number(count), port);
