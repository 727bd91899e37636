// The stand-in platform has no sockets: a network name does not open here.
#include "link/device.h"

FailureStep OpenNetDevice(const char*, const LineSettings&, HANDLE, Device** device, DWORD* code)
{
    *device = NULL;
    *code = ERROR_NOT_ENOUGH_MEMORY;
    return FAIL_NET_START;
}
