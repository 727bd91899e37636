// A slow or stuck driver, for tests: the import entries of a module (the library) for
// CreateFileA, CloseHandle, WriteFile and SetCommState are pointed at wrappers in the test program,
// so that the module's own code runs unchanged around driver calls that take long or never end, as
// a Bluetooth port's open does while the far device is off, or a driver that neither completes
// nor cancels a write. Test scaffolding, never in the library.
#pragma once

#include <windows.h>

namespace seam {

const DWORD UNTIL_RELEASED = INFINITE;

// Points `module`'s imports at the wrappers (once per module); false if an entry is missing.
// Until a delay is set below, each wrapper only calls the system.
bool Install(HMODULE module);

// Every CreateFileA from now on first waits this long (UNTIL_RELEASED: until Release).
void DelayOpens(DWORD ms);
// Every CloseHandle of a handle that a CreateFileA of the module returned waits this long.
void DelayCloses(DWORD ms);
// The next `count` WriteFile calls report ERROR_IO_PENDING and never end: no byte is written
// and the record's event is never set, nor can the write be cancelled.
void StickWrites(LONG count);
// The next `count` SetCommState calls fail with ERROR_INVALID_PARAMETER: a device that opens
// but refuses the line settings.
void RefuseLineSettings(LONG count);

// Calls that entered their delay (or stuck), and delayed calls that have returned since.
LONG OpensDelayed();
LONG OpensReturned();
LONG ClosesDelayed();
LONG ClosesReturned();
LONG WritesStuck();

// Ends every delay now and delays no further call, until Reset.
void Release();
// Release, then delays may be set again and the counts start from zero; for the start of a
// test, when no call is delayed.
void Reset();

}  // namespace seam
