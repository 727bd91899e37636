// Which names a channel may open. A name reaches CreateFile, which opens files, drives and
// disks as readily as ports: only serial device names pass.
#include "com_device.h"
#include "port_channel.h"

#include <cstdio>
#include <cstring>

namespace {

const char DEVICE_PREFIX[] = "\\\\.\\";  // the Win32 device namespace: \\.\NAME
const size_t PREFIX_LENGTH = sizeof DEVICE_PREFIX - 1;
const int HIGHEST_COM = 255;
// Devices of the namespace that are storage, not ports: never to be opened for writing.
const char* const STORAGE[] = {"PHYSICALDRIVE", "HARDDISK", "CDROM", "TAPE", "VOLUME"};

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

// "COM" and digits: its number, 1..255; -1 for other numbers (COM0, COM017, COM256); 0
// for a name that is not "COM" and digits.
int ComNumber(const char* name)
{
    if (!StartsWith(name, "COM") || !IsDigit(name[3]))
        return 0;
    if (name[3] == '0')
        return -1;
    int n = 0;
    for (const char* p = name + 3; *p != 0; ++p) {
        if (!IsDigit(*p))
            return 0;
        if (n <= HIGHEST_COM)
            n = n * 10 + (*p - '0');
    }
    return n <= HIGHEST_COM ? n : -1;
}

// A name inside the device namespace: letters, digits, '_', '-', '.'; nothing that leads to
// a file, a drive (':') or a path, and none of the storage devices.
bool IsPortName(const char* name)
{
    if (*name == 0 || *name == '.')
        return false;
    for (const char* p = name; *p != 0; ++p) {
        char c = Upper(*p);
        if (!(IsDigit(c) || (c >= 'A' && c <= 'Z') || c == '_' || c == '-' || c == '.'))
            return false;
    }
    for (const char* storage : STORAGE) {
        if (StartsWith(name, storage))
            return false;
    }
    return true;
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
    int com = ComNumber(bare);
    if (com < 0 || (com == 0 && (!prefixed || !IsPortName(bare))))
        return ERROR_INVALID_NAME;
    // COM10 and up open only through the namespace; the lower ones open through it as well.
    std::snprintf(path, sizeof path, "%s%s", DEVICE_PREFIX, bare);
    return 0;
}

FailureStep OpenDevice(const char* name, const LineSettings& line, Device** device, DWORD* code)
{
    return OpenComDevice(name, line, device, code);
}
