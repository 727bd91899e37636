// Which names a channel may open. A name reaches CreateFile, which opens files, drives and
// disks as readily as ports: only serial device names pass, each in one spelling, so that a
// port opened under any of its names is known by the name the list gives it.
#include "com_device.h"
#include "port_channel.h"

#include <cstdio>
#include <cstring>

namespace {

const char DEVICE_PREFIX[] = "\\\\.\\";  // the Win32 device namespace: \\.\NAME
const size_t PREFIX_LENGTH = sizeof DEVICE_PREFIX - 1;
// Windows arbitrates COM numbers up to this (ComDBResizeDatabase's largest database).
const int HIGHEST_COM = 4096;
// Devices of the namespace that are storage, not ports: never to be opened for writing.
const char* const STORAGE[] = {"PHYSICALDRIVE", "HARDDISK", "CDROM", "TAPE", "VOLUME"};
// DOS device names that are no serial port, or another name of one (AUX is COM1's).
const char* const RESERVED[] = {"AUX", "CON", "PRN", "NUL"};

char Upper(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool StartsWith(const char* text, const char* upperPrefix)
{
    for (; *upperPrefix != 0; ++text, ++upperPrefix) {
        if (Upper(*text) != *upperPrefix)
            return false;
    }
    return true;
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// `prefix` (upper case) and digits only, the first `length` characters of `name`.
bool PrefixAndDigits(const char* name, size_t length, const char* prefix)
{
    size_t n = std::strlen(prefix);
    if (length <= n || !StartsWith(name, prefix))
        return false;
    for (size_t i = n; i < length; ++i) {
        if (!IsDigit(name[i]))
            return false;
    }
    return true;
}

// "COM" and digits, the first `length` characters of `name`: its number, 1..4096; -1 for
// other numbers (COM0, COM017, COM4097); 0 for a name that is not "COM" and digits.
int ComNumber(const char* name, size_t length)
{
    if (!PrefixAndDigits(name, length, "COM"))
        return 0;
    if (name[3] == '0')
        return -1;
    int n = 0;
    for (size_t i = 3; i < length && n <= HIGHEST_COM; ++i)
        n = n * 10 + (name[i] - '0');
    return n <= HIGHEST_COM ? n : -1;
}

// A name inside the device namespace: letters, digits, '_', '-', '.'; nothing that leads to
// a file, a drive (':') or a path, none of the storage devices, no parallel port and no
// reserved DOS name.
bool IsPortName(const char* name, size_t length)
{
    if (length == 0 || *name == '.')
        return false;
    for (size_t i = 0; i < length; ++i) {
        char c = Upper(name[i]);
        if (!(IsDigit(c) || (c >= 'A' && c <= 'Z') || c == '_' || c == '-' || c == '.'))
            return false;
    }
    for (const char* storage : STORAGE) {
        if (StartsWith(name, storage))
            return false;
    }
    for (const char* reserved : RESERVED) {
        if (length == std::strlen(reserved) && StartsWith(name, reserved))
            return false;
    }
    return !PrefixAndDigits(name, length, "LPT");
}

}  // namespace

DWORD DevicePathOf(const char* name, char (&path)[DEVICE_NAME_SIZE])
{
    path[0] = 0;
    if (name == NULL || name[0] == 0)
        return ERROR_INVALID_NAME;
    size_t length = std::strlen(name);
    bool prefixed = std::strncmp(name, DEVICE_PREFIX, PREFIX_LENGTH) == 0;
    const char* bare = prefixed ? name + PREFIX_LENGTH : name;
    // Room for the prefix is kept: the path always takes it.
    if (std::strlen(bare) + PREFIX_LENGTH >= sizeof path || length >= sizeof path)
        return ERROR_FILENAME_EXCED_RANGE;
    // Win32 drops trailing dots ("\\.\COM9." opens COM9): the name is taken without them.
    size_t bareLength = std::strlen(bare);
    while (bareLength > 0 && bare[bareLength - 1] == '.')
        --bareLength;
    int com = ComNumber(bare, bareLength);
    if (com > 0) {
        // One spelling for every COM port: COM10 and up open only through the namespace, the
        // lower ones open through it as well.
        std::snprintf(path, sizeof path, "%sCOM%d", DEVICE_PREFIX, com);
        return 0;
    }
    if (com < 0 || !prefixed || !IsPortName(bare, bareLength))
        return ERROR_INVALID_NAME;
    std::snprintf(path, sizeof path, "%s%.*s", DEVICE_PREFIX, static_cast<int>(bareLength), bare);
    return 0;
}

int ComPortNumber(const char* name)
{
    if (std::strncmp(name, DEVICE_PREFIX, PREFIX_LENGTH) == 0)
        name += PREFIX_LENGTH;
    int com = ComNumber(name, std::strlen(name));
    return com > 0 ? com : 0;
}

FailureStep OpenDevice(const char* name, const LineSettings& line, Device** device, DWORD* code)
{
    return OpenComDevice(name, line, device, code);
}
