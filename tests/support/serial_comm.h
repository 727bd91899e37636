// An entry of the registry's list of serial ports, HKLM\HARDWARE\DEVICEMAP\SERIALCOMM, as a
// port's driver writes it ("\Device\Serial0" = "COM1"), for as long as the object lives. Wine
// fills the list with its own ports only some time after its server starts, if at all, so a
// test that lists ports brings its own. Test scaffolding.
#pragma once

#include <windows.h>

#include <cstring>
#include <string>

class SerialCommEntry {
public:
    SerialCommEntry(const char* device, const char* port) : device_(device), written_(false)
    {
        HKEY key;
        if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, NULL,
                            REG_OPTION_VOLATILE, KEY_SET_VALUE, NULL, &key, NULL) != ERROR_SUCCESS)
            return;
        written_ = RegSetValueExA(key, device, 0, REG_SZ, reinterpret_cast<const BYTE*>(port),
                                  static_cast<DWORD>(std::strlen(port)) + 1) == ERROR_SUCCESS;
        RegCloseKey(key);
    }
    ~SerialCommEntry()
    {
        HKEY key;
        if (written_ && RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0,
                                      KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
            RegDeleteValueA(key, device_.c_str());
            RegCloseKey(key);
        }
    }
    bool Written() const { return written_; }

private:
    SerialCommEntry(const SerialCommEntry&);
    SerialCommEntry& operator=(const SerialCommEntry&);

    std::string device_;
    bool written_;
};
