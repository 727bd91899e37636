// The installed talvor package's promises that need no device, checked under Node.js for
// Windows:
//
//   node node_api_check.js VERSION FAILING_PORT HAS_HEALTH
//
// VERSION: talvor.h's; FAILING_PORT: a port whose device opens but takes no line settings
// (tests/rig/port_on_file.sh); HAS_HEALTH: 1 when talvor.h declares the link-health
// functions. Prints one line per check that fails and
// a last line "api: N checks, F failed"; exit status 0 only when none failed.
'use strict';

const assert = require('assert');
const fs = require('fs');
const path = require('path');
const talvor = require('talvor');

function print(line, fd = 1) {
    fs.writeSync(fd, line + '\n');
}

const [version, failing, hasHealth] = process.argv.slice(2);
const checks = [];
function check(name, f) {
    checks.push([name, f]);
}

check('version is the header\'s', () => assert.strictEqual(talvor.version, version));
check('the DLL of process.arch is taken', () => {
    assert.strictEqual(path.basename(path.dirname(talvor.dllPath)), `win32-${process.arch}`);
    assert.ok(fs.existsSync(talvor.dllPath), talvor.dllPath);
});
check('constants', () => {
    assert.deepStrictEqual(
        [talvor.MAX_PORTS, talvor.RECEIVE_BUFFER_SIZE, talvor.MAX_MESSAGE_LENGTH,
            talvor.WM_HOST_MSG_ARRIVED, talvor.WM_HOST_AUX_NOTIFY],
        [9, 8192, 63, 1125, 1126]);
    assert.deepStrictEqual([talvor.STATE_CLOSED, talvor.STATE_OPEN, talvor.STATE_GONE, talvor.NEVER],
        [0, 1, 2, 0xffffffff]);
});
check('a port outside 1..9 is a RangeError and touches nothing', () => {
    // A string is a device name (1.3.0): one that no name can be is refused likewise.
    for (const bad of [0, 10, -1, 1.5, NaN, undefined, null, '', 'C'.repeat(64)])
        assert.throws(() => talvor.open(bad), RangeError, String(bad));
    for (const bad of [0, 10])
        assert.throws(() => talvor.getStatus(bad), RangeError);
    assert.strictEqual(talvor.dll.TalvorGetPort(10), 0);
});
check('a Port comes from open() only', () => {
    assert.throws(() => new talvor.Port(4), TypeError);
    assert.strictEqual(talvor.dll.TalvorGetPort(4), 0);
});
check('the six exports are there', () => {
    for (const name of ['LoadSetDll', 'TalvorOpen', 'TalvorClose', 'TalvorSendMsg', 'TalvorGetMsg', 'TalvorGetPort'])
        assert.ok(talvor.has(name), name);
    assert.strictEqual(talvor.has('TalvorNoSuchThing'), false);
});
check('the link-health exports are there exactly when the header has them', () => {
    for (const name of ['TalvorGetStatus', 'TalvorGetLastError', 'TalvorSetStatusMessage'])
        assert.strictEqual(talvor.has(name), hasHealth === '1', name);
    if (hasHealth !== '1') {
        assert.throws(() => talvor.getStatus(4), { code: 'ETALVORNOEXPORT' });
        assert.strictEqual(talvor.lastError(4), '');
    }
});
check('open, send, close', () => {
    const port = talvor.open(4);
    try {
        assert.ok(port instanceof talvor.Port);
        assert.strictEqual(port.isOpen, true);
        assert.strictEqual(talvor.dll.TalvorGetPort(4), 1);
        assert.throws(() => talvor.open(4), { code: 'ETALVOROPEN' });
        assert.strictEqual(port.send('[x]'), true);
        assert.strictEqual(port.send(Buffer.alloc(63, 0x41)), true);
        assert.strictEqual(port.send(new Uint8Array([0x5b, 0, 0x5d])), true);
        assert.throws(() => port.send(Buffer.alloc(64)), RangeError);
        assert.throws(() => port.send(''), RangeError);
        assert.throws(() => port.send(42), TypeError);
        // Latin-1 would cut U+20AC to 0xAC: refused, as the .NET package refuses it.
        assert.throws(() => port.send('[\u20ac]'), { name: 'RangeError', message: /U\+20AC/ });
        assert.throws(() => port.write('[\u0100]', () => {}), RangeError);
        assert.strictEqual(port.send('[\u00ff]'), true);
        if (hasHealth === '1') {
            const s = port.status();
            assert.ok(s !== null);
            assert.strictEqual(s.state, talvor.STATE_OPEN);
        }
    } finally {
        port.close();
    }
    assert.strictEqual(port.isOpen, false);
    assert.strictEqual(talvor.dll.TalvorGetPort(4), 0);
    assert.strictEqual(port.send('[x]'), false);
    port.close(); // a second close does nothing
});
check('reconnect that is no number: a TypeError naming the type', () => {
    assert.throws(() => talvor.open(4, { reconnect: '1000' }),
        { name: 'TypeError', message: 'talvor: reconnect is a number of ms, not string "1000"' });
    assert.throws(() => talvor.open(4, { reconnect: 50 }), RangeError);
    assert.strictEqual(talvor.dll.TalvorGetPort(4), 0);
});
// The rig maps COM21 to a directory (error 5 under Wine, as a port held by another program
// gives on Windows) and COM22 to /dev/null, which takes no line settings.
check('open failures: err.code by the library\'s Win32 code, with its text', () => {
    const cases = [
        ['COM21', 'EACCES', 5, /access is denied \(another program may have it open\): CreateFile failed: error 5/],
        ['COM99', 'ENOENT', 2, /no such port: Port is not found \(CreateFile\): error 2/],
        ['LPT1', 'EINVAL', 123, /no serial device has that name: Not a serial device name/],
        ['COM22', 'ETALVOROPEN', 50, /cannot open COM22: Cannot set Timeouts \(SetCommTimeouts\): error 50/],
    ];
    for (const [name, code, lastErrorCode, text] of cases) {
        assert.throws(() => talvor.open(name).close(), (e) => {
            assert.deepStrictEqual([e.code, e.lastErrorCode], [code, lastErrorCode], `${name}: ${e.message}`);
            assert.match(e.message, text);
            if (code === 'EACCES')
                assert.doesNotMatch(e.message, /not found/);
            return true;
        }, name);
    }
});
check('a device that cannot be set up: ETALVOROPEN', () => {
    const n = Number(failing);
    assert.throws(() => talvor.open(n).close(), (e) => {
        assert.strictEqual(e.code, 'ETALVOROPEN');
        assert.match(e.message, new RegExp(`COM${n}`));
        if (hasHealth === '1')
            assert.notStrictEqual(talvor.lastError(n), '');
        return true;
    });
    assert.strictEqual(talvor.dll.TalvorGetPort(n), 0);
});

let failed = 0;
for (const [name, f] of checks) {
    try {
        f();
    } catch (e) {
        failed++;
        print(`FAIL ${name}: ${e.stack}`);
    }
}
print(`api: ${checks.length} checks, ${failed} failed`);
// A failed check may have left a port open, which would keep the process alive.
process.exit(failed === 0 ? 0 : 1);
