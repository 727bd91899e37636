// A user's script of the installed talvor package, and nothing else of Node.js's world:
//
//   node node_consumer.js PORT MESSAGE STOP_FILE
//
// Opens COM PORT, prints each frame as it comes (for await over the port, so the frames must
// come while Node's event loop runs), sends MESSAGE once the first frame
// has come, and closes once STOP_FILE exists (a timer looks for it); then the process must end
// by itself. With a Talvor.dll that has them, it prints the 'state' events and, before
// closing, the port's status.
'use strict';

const fs = require('fs');
const talvor = require('talvor');

// Synchronous writes: under Wine a console.log to a pipe fails (EBADF).
function print(line, fd = 1) {
    fs.writeSync(fd, line + '\n');
}

function printable(bytes) {
    let text = '';
    for (const c of bytes) {
        text += c >= 0x20 && c < 0x7f && c !== 0x5c
            ? String.fromCharCode(c) : '\\x' + c.toString(16).toUpperCase().padStart(2, '0');
    }
    return text;
}

async function main() {
    const [number, message, stopFile] = process.argv.slice(2);
    let port;
    try {
        port = talvor.open(Number(number));
    } catch (e) {
        print(`${e.name}: ${e.message}`, 2);
        process.exitCode = e instanceof RangeError ? 2 : 1;
        return;
    }
    print(`talvor ${talvor.version} ${process.arch} ${talvor.dllPath}`);
    print(`COM${port.port} open`);
    port.on('state', (state) => print(`COM${port.port} state ${state}`));
    port.on('close', (how) => print(`COM${port.port} closed, disconnected ${how.disconnected}`));
    const stop = setInterval(() => {
        if (!fs.existsSync(stopFile))
            return;
        clearInterval(stop);
        if (talvor.has('TalvorGetStatus')) {
            const s = port.status();
            print(`COM${port.port} status: state ${s.state}, ${s.framesStored} frames stored, ` +
                `${s.keepAlivesAnswered} keep-alives answered`);
        }
        port.close();
        // Nothing is sent on a closed port.
        print(`COM${port.port} send after close: ${port.send(message)}`);
    }, 50);
    let sent = false;
    // Ends when the port closes.
    for await (const frame of port) {
        print(`COM${port.port} frame ${printable(frame)} (${frame.length} bytes)`);
        if (!sent) {
            sent = port.send(message);
            print(`COM${port.port} ${sent ? 'sent' : 'could not send'} ${message}`);
        }
    }
    print(`COM${port.port} frames ended`);
}

main();
