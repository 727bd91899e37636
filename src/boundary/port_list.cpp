// TalvorListPorts: the machine's serial ports, from what Windows knows of its devices; no port
// is opened (opening one would raise RTS and DTR on somebody else's device).
#define TALVOR_API
#include "../../include/talvor.h"

#include "boundary.h"

#include <setupapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The Ports device class, and the interface that every COM port's driver registers (also
// for modems and virtual ports in other classes).
const GUID PORTS_CLASS = {
    0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
const GUID COMPORT_INTERFACE = {
    0x86e0d1e0, 0x8089, 0x11d0, {0x9c, 0xe4, 0x08, 0x00, 0x3e, 0x30, 0x1f, 0x73}};
const char SERIALCOMM[] = "HARDWARE\\DEVICEMAP\\SERIALCOMM";
const char DEVICE_PREFIX[] = "\\\\.\\";

struct PortList {
    TalvorPortInfo* ports;
    int count;
    int capacity;
};

char Upper(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Device names compare without the namespace prefix and without regard to case.
bool SameDevice(const char* a, const char* b)
{
    const size_t prefix = sizeof DEVICE_PREFIX - 1;
    if (std::strncmp(a, DEVICE_PREFIX, prefix) == 0)
        a += prefix;
    if (std::strncmp(b, DEVICE_PREFIX, prefix) == 0)
        b += prefix;
    for (; *a != 0 && Upper(*a) == Upper(*b); ++a, ++b) {
    }
    return *a == 0 && *b == 0;
}

bool Listed(const PortList& list, const char* name)
{
    for (int i = 0; i < list.count; ++i) {
        if (SameDevice(list.ports[i].name, name))
            return true;
    }
    return false;
}

// The name as TalvorOpenName takes it, in the one spelling it opens it under: "COM17" for a
// COM port however the source wrote it, "\\.\NAME" for another device (SERIALCOMM names
// them bare). False for a name it refuses (a parallel port, "COM+5", "COM0").
bool OpenableName(char (&name)[TALVOR_DEVICE_NAME_SIZE])
{
    char path[DEVICE_NAME_SIZE];
    if (DevicePathOf(name, path) != 0) {
        char named[DEVICE_NAME_SIZE];
        if (std::strncmp(name, DEVICE_PREFIX, sizeof DEVICE_PREFIX - 1) == 0 ||
            std::snprintf(named, sizeof named, "%s%s", DEVICE_PREFIX, name) >=
                static_cast<int>(sizeof named) ||
            DevicePathOf(named, path) != 0)
            return false;
    }
    const char* shown = ComPortNumber(path) != 0 ? path + sizeof DEVICE_PREFIX - 1 : path;
    std::snprintf(name, sizeof name, "%s", shown);
    return true;
}

void Add(PortList* list, TalvorPortInfo& port)
{
    if (!OpenableName(port.name) || Listed(*list, port.name))
        return;
    if (list->count == list->capacity) {
        int capacity = list->capacity == 0 ? 16 : list->capacity * 2;
        void* grown =
            std::realloc(list->ports, sizeof(TalvorPortInfo) * static_cast<size_t>(capacity));
        if (grown == NULL)
            return;
        list->ports = static_cast<TalvorPortInfo*>(grown);
        list->capacity = capacity;
    }
    list->ports[list->count++] = port;
}

// A REG_SZ value into `text`, zero-terminated; false when there is none.
bool ReadString(HKEY key, const char* value, char* text, DWORD size)
{
    DWORD type = 0;
    DWORD bytes = size - 1;
    if (RegQueryValueExA(key, value, NULL, &type, reinterpret_cast<BYTE*>(text), &bytes) !=
            ERROR_SUCCESS ||
        type != REG_SZ) {
        text[0] = 0;
        return false;
    }
    text[bytes < size ? bytes : size - 1] = 0;
    return text[0] != 0;
}

// A device's text property (the first string of a list), cut to fit; false when it has none.
bool ReadProperty(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD property, char* text, DWORD size)
{
    BYTE buffer[1024];
    DWORD type = 0;
    std::memset(buffer, 0, sizeof buffer);
    if (!SetupDiGetDeviceRegistryPropertyA(set, device, property, &type, buffer, sizeof buffer - 2,
                                           NULL) ||
        (type != REG_SZ && type != REG_MULTI_SZ))
        return false;
    std::snprintf(text, size, "%s", reinterpret_cast<const char*>(buffer));
    return text[0] != 0;
}

// The four hex digits after `key` ("VID_") in a hardware id; 0 when there are none.
UINT32 HexAfter(const char* id, const char* key)
{
    size_t keyLength = std::strlen(key);
    for (const char* p = id; *p != 0; ++p) {
        size_t i = 0;
        while (i < keyLength && Upper(p[i]) == key[i])
            ++i;
        if (i < keyLength)
            continue;
        UINT32 value = 0;
        for (int d = 0; d < 4; ++d) {
            char c = Upper(p[keyLength + d]);
            if (c >= '0' && c <= '9')
                value = value * 16 + static_cast<UINT32>(c - '0');
            else if (c >= 'A' && c <= 'F')
                value = value * 16 + static_cast<UINT32>(c - 'A' + 10);
            else
                return 0;
        }
        return value;
    }
    return 0;
}

// The present devices of a class or interface that have a port name.
void AddDevices(PortList* list, const GUID* guid, DWORD flags)
{
    HDEVINFO set = SetupDiGetClassDevsA(guid, NULL, NULL, flags | DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE)
        return;
    SP_DEVINFO_DATA device;
    device.cbSize = sizeof device;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &device); ++i) {
        TalvorPortInfo port;
        std::memset(&port, 0, sizeof port);
        HKEY key =
            SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_QUERY_VALUE);
        if (key == INVALID_HANDLE_VALUE)
            continue;
        bool named = ReadString(key, "PortName", port.name, sizeof port.name);
        RegCloseKey(key);
        if (!named)
            continue;
        if (!ReadProperty(set, &device, SPDRP_FRIENDLYNAME, port.description,
                          sizeof port.description))
            ReadProperty(set, &device, SPDRP_DEVICEDESC, port.description, sizeof port.description);
        if (ReadProperty(set, &device, SPDRP_HARDWAREID, port.hardwareId, sizeof port.hardwareId)) {
            port.vendorId = HexAfter(port.hardwareId, "VID_");
            port.productId = HexAfter(port.hardwareId, "PID_");
        }
        Add(list, port);
    }
    SetupDiDestroyDeviceInfoList(set);
}

// The serial ports' drivers list their ports here, "\Device\Serial0" = "COM1": the rest.
void AddSerialComm(PortList* list)
{
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, SERIALCOMM, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return;
    for (DWORD i = 0;; ++i) {
        TalvorPortInfo port;
        std::memset(&port, 0, sizeof port);
        DWORD nameSize = sizeof port.description - 1;
        DWORD type = 0;
        DWORD bytes = sizeof port.name - 1;
        LONG r = RegEnumValueA(key, i, port.description, &nameSize, NULL, &type,
                               reinterpret_cast<BYTE*>(port.name), &bytes);
        if (r == ERROR_NO_MORE_ITEMS)
            break;
        if (r != ERROR_SUCCESS || type != REG_SZ)
            continue;  // a name or port longer than a record holds, or not a text
        port.name[bytes < sizeof port.name ? bytes : sizeof port.name - 1] = 0;
        Add(list, port);
    }
    RegCloseKey(key);
}

// COM ports by number, then the other names.
int ComparePorts(const void* a, const void* b)
{
    const TalvorPortInfo* x = static_cast<const TalvorPortInfo*>(a);
    const TalvorPortInfo* y = static_cast<const TalvorPortInfo*>(b);
    int nx = ComPortNumber(x->name);
    int ny = ComPortNumber(y->name);
    if (nx != ny)
        return nx == 0 ? 1 : ny == 0 ? -1 : nx - ny;
    return std::strcmp(x->name, y->name);
}

int SlotOf(const char* name)
{
    for (int i = 0; i < MAX_PORTS; ++i) {
        if (g_channels[i].IsOpen() && SameDevice(g_channels[i].deviceName, name))
            return i + 1;
    }
    return 0;
}

}  // namespace

extern "C" int WINAPI TalvorListPorts(TalvorPortInfo* ports, int capacity)
{
    if (capacity < 0 || (capacity > 0 && (ports == NULL || ports->size < TALVOR_PORT_INFO_SIZE)))
        return -1;
    PortList list = {NULL, 0, 0};
    AddDevices(&list, &PORTS_CLASS, 0);
    AddDevices(&list, &COMPORT_INTERFACE, DIGCF_DEVICEINTERFACE);
    AddSerialComm(&list);
    if (list.count > 1)
        std::qsort(list.ports, static_cast<size_t>(list.count), sizeof *list.ports, ComparePorts);

    const UINT32 stride = capacity > 0 ? ports->size : 0;
    for (int i = 0; i < list.count && i < capacity; ++i) {
        TalvorPortInfo& port = list.ports[i];
        port.size = stride;
        port.slot = SlotOf(port.name);
        std::memcpy(reinterpret_cast<char*>(ports) + static_cast<size_t>(i) * stride, &port,
                    TALVOR_PORT_INFO_SIZE);
    }
    std::free(list.ports);
    return list.count;
}
