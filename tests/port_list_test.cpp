// TalvorListPorts against ports that the test gives the prefix: a device of the Ports class
// made through SetupAPI (as a USB adapter's driver would leave it), a modem with a COM port
// interface, and entries of the registry's SERIALCOMM list (as a port's driver writes them).
// All go again at the end.
#include <gtest/gtest.h>

#include <windows.h>

#include <setupapi.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "talvor.h"
#include "support/sim_device.h"

namespace {

const GUID PORTS_CLASS = {
    0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
const GUID MODEM_CLASS = {
    0x4d36e96d, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
const GUID COMPORT_INTERFACE = {
    0x86e0d1e0, 0x8089, 0x11d0, {0x9c, 0xe4, 0x08, 0x00, 0x3e, 0x30, 0x1f, 0x73}};
const char FRIENDLY[] = "USB Serial Port (COM17)";
const char HARDWARE_IDS[] = "USB\\VID_0403&PID_6001&REV_0600\0USB\\VID_0403&PID_6001\0";
const char MODEM_IDS[] = "ROOT\\TALVORMODEM\0";

// A USB adapter's port in the Ports class; a modem, of another class, found only by the COM
// port interface that its driver registers.
struct TestDevice {
    const GUID* deviceClass;
    const char* id;
    const char* friendly;
    const char* hardwareIds;  // a list: strings, then an empty one
    DWORD hardwareIdsSize;
    const char* portName;
    bool comInterface;
};
const TestDevice DEVICES[] = {
    {&PORTS_CLASS, "ROOT\\PORTS\\TALVOR17", FRIENDLY, HARDWARE_IDS, sizeof HARDWARE_IDS, "COM17",
     false},
    {&MODEM_CLASS, "ROOT\\MODEM\\TALVOR43", "Talvor test modem (COM43)", MODEM_IDS,
     sizeof MODEM_IDS, "COM43", true},
};

const char SERIALCOMM[] = "HARDWARE\\DEVICEMAP\\SERIALCOMM";
struct Entry {
    const char* device;
    const char* port;
};
// Wine may list each port it maps here as well, but only some time after its server starts:
// the checks use numbers it does not map. COM17 again: listed once, as SetupAPI has it. COM3,
// which the rig maps, for the open-slot field; COM300, which the rig links. Numbers past 255,
// one in the namespace's spelling, and names that TalvorOpenName refuses, as drivers have
// been seen to write them.
const Entry SERIALCOMM_ENTRIES[] = {{"\\Device\\TalvorSerial120", "COM120"},
                                    {"\\Device\\TalvorSerial42", "COM42"},
                                    {"\\Device\\TalvorVirtual", "CNCA0"},
                                    {"\\Device\\TalvorSerial17", "COM17"},
                                    {"\\Device\\TalvorSerial3", "COM3"},
                                    {"\\Device\\TalvorSerial256", "COM256"},
                                    {"\\Device\\TalvorSerial300", "COM300"},
                                    {"\\Device\\TalvorSerial4096", "COM4096"},
                                    {"\\Device\\TalvorSerial1000", "\\\\.\\COM1000"},
                                    {"\\Device\\TalvorSigned", "COM+5"},
                                    {"\\Device\\TalvorParallel", "LPT3"}};
// The listed names of the entries above, in the list's order, and what the list leaves out.
const char* const LISTED_IN_ORDER[] = {"COM3",   "COM17",   "COM42",      "COM120",
                                       "COM256", "COM300",  "COM1000",    "COM4096",
                                       "\\\\.\\CNCA0"};
const char* const NOT_LISTED[] = {"COM+5", "LPT3", "\\\\.\\COM1000", "CNCA0"};
const unsigned char UNTOUCHED = 0xAB;

void RemoveDevice(const TestDevice& device)
{
    HDEVINFO set = SetupDiCreateDeviceInfoList(device.deviceClass, NULL);
    SP_DEVINFO_DATA d;
    d.cbSize = sizeof d;
    if (SetupDiOpenDeviceInfoA(set, device.id, NULL, 0, &d))
        SetupDiRemoveDevice(set, &d);
    SetupDiDestroyDeviceInfoList(set);
}

// A present device with the properties and the port name that its installer leaves.
bool MakeDevice(const TestDevice& device, std::string* why)
{
    RemoveDevice(device);
    HDEVINFO set = SetupDiCreateDeviceInfoList(device.deviceClass, NULL);
    SP_DEVINFO_DATA d;
    d.cbSize = sizeof d;
    bool ok =
        SetupDiCreateDeviceInfoA(set, device.id, device.deviceClass, "Talvor test device", NULL, 0,
                                 &d) &&
        SetupDiRegisterDeviceInfo(set, &d, 0, NULL, NULL, NULL) &&
        SetupDiSetDeviceRegistryPropertyA(set, &d, SPDRP_FRIENDLYNAME, (const BYTE*)device.friendly,
                                          (DWORD)std::strlen(device.friendly) + 1) &&
        SetupDiSetDeviceRegistryPropertyA(set, &d, SPDRP_HARDWAREID,
                                          (const BYTE*)device.hardwareIds, device.hardwareIdsSize);
    if (ok && device.comInterface) {
        SP_DEVICE_INTERFACE_DATA ifc;
        ifc.cbSize = sizeof ifc;
        ok = SetupDiCreateDeviceInterfaceA(set, &d, &COMPORT_INTERFACE, NULL, 0, &ifc) != FALSE;
    }
    if (ok) {
        HKEY key = SetupDiCreateDevRegKeyA(set, &d, DICS_FLAG_GLOBAL, 0, DIREG_DEV, NULL, NULL);
        ok = key != INVALID_HANDLE_VALUE &&
             RegSetValueExA(key, "PortName", 0, REG_SZ, (const BYTE*)device.portName,
                            (DWORD)std::strlen(device.portName) + 1) == ERROR_SUCCESS;
        if (key != INVALID_HANDLE_VALUE)
            RegCloseKey(key);
    }
    if (!ok)
        *why = std::string("SetupAPI refused ") + device.id + ": error " +
               std::to_string(GetLastError());
    SetupDiDestroyDeviceInfoList(set);
    return ok;
}

bool SetSerialComm(bool add)
{
    HKEY key;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, SERIALCOMM, 0, NULL, REG_OPTION_VOLATILE, KEY_SET_VALUE,
                        NULL, &key, NULL) != ERROR_SUCCESS)
        return false;
    bool ok = true;
    for (const Entry& e : SERIALCOMM_ENTRIES) {
        if (add)
            ok &= RegSetValueExA(key, e.device, 0, REG_SZ, (const BYTE*)e.port,
                                 (DWORD)std::strlen(e.port) + 1) == ERROR_SUCCESS;
        else
            RegDeleteValueA(key, e.device);
    }
    RegCloseKey(key);
    return ok;
}

class PortList : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const TestDevice& device : DEVICES) {
            std::string why;
            ASSERT_TRUE(MakeDevice(device, &why)) << why;
        }
        ASSERT_TRUE(SetSerialComm(true));
    }
    void TearDown() override
    {
        for (int p = 1; p <= TALVOR_MAX_PORTS; ++p)
            TalvorClose(p);
        SetSerialComm(false);
        for (const TestDevice& device : DEVICES)
            RemoveDevice(device);
    }

    // The whole list, asked for count first.
    std::vector<TalvorPortInfo> List()
    {
        int n = TalvorListPorts(NULL, 0);
        EXPECT_GE(n, 4);
        std::vector<TalvorPortInfo> ports(static_cast<size_t>(n > 0 ? n : 0) + 1);
        std::memset(ports.data(), UNTOUCHED, ports.size() * sizeof ports[0]);
        ports[0].size = sizeof ports[0];
        EXPECT_EQ(TalvorListPorts(ports.data(), static_cast<int>(ports.size())), n);
        const unsigned char* past = reinterpret_cast<const unsigned char*>(&ports.back());
        for (size_t i = 0; i < sizeof ports[0]; ++i)
            EXPECT_EQ(past[i], UNTOUCHED) << "byte " << i << " past the last port written";
        ports.pop_back();
        return ports;
    }
};

int IndexOf(const std::vector<TalvorPortInfo>& ports, const char* name)
{
    int found = -1;
    for (size_t i = 0; i < ports.size(); ++i) {
        if (std::strcmp(ports[i].name, name) == 0) {
            EXPECT_EQ(found, -1) << name << " listed twice";
            found = static_cast<int>(i);
        }
    }
    return found;
}

TEST_F(PortList, BothSourcesInNumberOrder)
{
    std::vector<TalvorPortInfo> ports = List();
    for (const TalvorPortInfo& p : ports) {
        std::printf("%-8s slot %d  %04X:%04X  %-32s %s\n", p.name, p.slot, p.vendorId, p.productId,
                    p.description, p.hardwareId);
        EXPECT_EQ(p.size, sizeof p);
        EXPECT_EQ(p.slot, 0) << p.name;
    }
    // By number, not by text, whichever source and spelling; other names after the COM ports.
    int last = -1;
    for (const char* name : LISTED_IN_ORDER) {
        int at = IndexOf(ports, name);
        EXPECT_GT(at, last) << name;
        last = at;
    }
    for (const char* name : NOT_LISTED)
        EXPECT_EQ(IndexOf(ports, name), -1) << name;
    for (const TalvorPortInfo& p : ports) {
        EXPECT_EQ(std::strchr(p.name, '+'), (const char*)NULL) << p.name;
        EXPECT_NE(std::strncmp(p.name, "LPT", 3), 0) << p.name;
    }
    int com17 = IndexOf(ports, "COM17"), com42 = IndexOf(ports, "COM42");
    ASSERT_GE(com17, 0);
    ASSERT_GE(com42, 0);

    const TalvorPortInfo& usb = ports[com17];  // from SetupAPI
    EXPECT_STREQ(usb.description, FRIENDLY);
    EXPECT_STREQ(usb.hardwareId, "USB\\VID_0403&PID_6001&REV_0600");
    EXPECT_EQ(usb.vendorId, 0x0403u);
    EXPECT_EQ(usb.productId, 0x6001u);

    // A modem's port, of a class of its own: found through the COM port interface alone.
    int com43 = IndexOf(ports, "COM43");
    ASSERT_GE(com43, 0);
    EXPECT_LT(com42, com43);
    EXPECT_STREQ(ports[com43].description, "Talvor test modem (COM43)");
    EXPECT_STREQ(ports[com43].hardwareId, "ROOT\\TALVORMODEM");
    EXPECT_EQ(ports[com43].vendorId, 0u);

    const TalvorPortInfo& plain = ports[com42];  // from SERIALCOMM only
    EXPECT_STREQ(plain.description, "\\Device\\TalvorSerial42");
    EXPECT_STREQ(plain.hardwareId, "");
    EXPECT_EQ(plain.vendorId, 0u);
    EXPECT_EQ(plain.productId, 0u);
}

TEST_F(PortList, CapacityTooSmallFillsWhatFitsAndCountsAll)
{
    int n = TalvorListPorts(NULL, 0);
    ASSERT_GE(n, 4);
    TalvorPortInfo two[2];
    std::memset(two, UNTOUCHED, sizeof two);
    two[0].size = sizeof two[0];
    EXPECT_EQ(TalvorListPorts(two, 1), n);
    EXPECT_NE(two[0].name[0], 0);
    const unsigned char* second = reinterpret_cast<const unsigned char*>(&two[1]);
    for (size_t i = 0; i < sizeof two[1]; ++i)
        ASSERT_EQ(second[i], UNTOUCHED) << "byte " << i << " of a record past the capacity";

    // A newer caller's larger records: the stride is theirs, their extra bytes stay.
    const UINT32 stride = TALVOR_PORT_INFO_SIZE + 40;
    std::vector<unsigned char> big(stride * 3, UNTOUCHED);
    reinterpret_cast<TalvorPortInfo*>(big.data())->size = stride;
    EXPECT_EQ(TalvorListPorts(reinterpret_cast<TalvorPortInfo*>(big.data()), 3), n);
    for (int r = 0; r < 3; ++r) {
        const TalvorPortInfo* p = reinterpret_cast<const TalvorPortInfo*>(big.data() + r * stride);
        EXPECT_EQ(p->size, stride);
        EXPECT_NE(p->name[0], 0);
        for (UINT32 i = TALVOR_PORT_INFO_SIZE; i < stride; ++i)
            ASSERT_EQ(big[r * stride + i], UNTOUCHED) << "record " << r << " byte " << i;
    }
}

TEST_F(PortList, BadArgumentsWriteNothing)
{
    TalvorPortInfo one;
    struct Case {
        const char* what;
        TalvorPortInfo* ports;
        int capacity;
        UINT32 size;
    } cases[] = {
        {"negative capacity", &one, -1, sizeof one},
        {"null array", NULL, 1, 0},
        {"size 0", &one, 1, 0},
        {"size one short", &one, 1, TALVOR_PORT_INFO_SIZE - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::memset(&one, UNTOUCHED, sizeof one);
        one.size = c.size;
        EXPECT_EQ(TalvorListPorts(c.ports, c.capacity), -1);
        EXPECT_EQ(one.size, c.size);
        EXPECT_EQ((unsigned char)one.name[0], UNTOUCHED);
    }
}

std::string LastError(int port)
{
    char text[TALVOR_ERROR_TEXT_SIZE];
    int n = TalvorGetLastError(port, text, sizeof text);
    return std::string(text, static_cast<size_t>(n > 0 ? n : 0));
}

// A port opened under any spelling shows its slot under the one name the list gives it.
TEST_F(PortList, SaysWhichSlotHasAPortOpen)
{
    SimDevice dev7, dev13;
    ASSERT_TRUE(dev7.Open(7));
    ASSERT_TRUE(dev13.Open(13));
    ASSERT_EQ(TalvorOpen(3), 1);
    const char* const spellings[] = {"\\\\.\\com17", "COM17", "com17.", "\\\\.\\COM17.",
                                     "\\\\.\\COM17.."};
    for (const char* spelling : spellings) {
        SCOPED_TRACE(spelling);
        ASSERT_EQ(TalvorOpenName(4, spelling), 1) << LastError(4);
        std::vector<TalvorPortInfo> ports = List();
        int com3 = IndexOf(ports, "COM3"), com17 = IndexOf(ports, "COM17");
        int com42 = IndexOf(ports, "COM42");
        ASSERT_GE(com3, 0);
        ASSERT_GE(com17, 0);
        ASSERT_GE(com42, 0);
        EXPECT_EQ(ports[com17].slot, 4);
        EXPECT_EQ(ports[com3].slot, 3);
        EXPECT_EQ(ports[com42].slot, 0);
        TalvorClose(4);
    }
    // Past 255, in the namespace's spelling: COM300, which the rig links to pair 10.
    ASSERT_EQ(TalvorOpenName(5, "\\\\.\\com300"), 1) << LastError(5);
    std::vector<TalvorPortInfo> ports = List();
    int com300 = IndexOf(ports, "COM300");
    ASSERT_GE(com300, 0);
    EXPECT_EQ(ports[com300].slot, 5);
    TalvorClose(5);

    ports = List();
    int com17 = IndexOf(ports, "COM17");
    ASSERT_GE(com17, 0);
    EXPECT_EQ(ports[com17].slot, 0) << "a closed slot still named";
}

// What the list offers, TalvorOpenName takes: each of the test's ports opens, or fails as a
// device that is not there, never as a name it refuses.
TEST_F(PortList, EveryListedNameOpensOrIsNotThere)
{
    std::vector<TalvorPortInfo> ports = List();
    int opened = 0;
    for (const TalvorPortInfo& p : ports) {
        bool ours = std::strncmp(p.description, "\\Device\\Talvor", 14) == 0 ||
                    std::strstr(p.description, "Talvor test") != NULL ||
                    std::strcmp(p.description, FRIENDLY) == 0;
        if (!ours)
            continue;  // the prefix's own ports may be anything the machine has
        SCOPED_TRACE(p.name);
        if (TalvorOpenName(6, p.name) == 1) {
            ++opened;
            TalvorClose(6);
        } else {
            EXPECT_EQ(LastError(6).find("Port is not found"), 0u) << LastError(6);
        }
    }
    EXPECT_GE(opened, 3) << "COM3, COM17 and COM300 are the rig's";
}

}  // namespace
