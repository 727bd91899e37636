// The names a channel may open, each with the path it opens by (every COM port in one
// spelling, so that the list can name the slot that has it open) or its refusal: the one table
// of names, for the Windows trees and the native build alike. Test scaffolding.
#pragma once

#include <windows.h>

struct DeviceNameCase {
    const char* name;
    DWORD refusal;     // 0: taken
    const char* path;  // "" when refused
};

const DeviceNameCase DEVICE_NAME_CASES[] = {
    {"COM1", 0, "\\\\.\\COM1"},
    {"com17", 0, "\\\\.\\COM17"},
    {"COM255", 0, "\\\\.\\COM255"},
    // Windows numbers COM ports up to 4096.
    {"COM256", 0, "\\\\.\\COM256"},
    {"COM300", 0, "\\\\.\\COM300"},
    {"COM4096", 0, "\\\\.\\COM4096"},
    {"\\\\.\\COM17", 0, "\\\\.\\COM17"},
    {"\\\\.\\COM300", 0, "\\\\.\\COM300"},
    {"\\\\.\\com4096", 0, "\\\\.\\COM4096"},
    {"\\\\.\\COM1000", 0, "\\\\.\\COM1000"},
    // Windows drops trailing dots: the port is COM9, and is known as such.
    {"\\\\.\\COM9.", 0, "\\\\.\\COM9"},
    {"\\\\.\\COM9..", 0, "\\\\.\\COM9"},
    {"COM17.", 0, "\\\\.\\COM17"},
    {"\\\\.\\CNCA0", 0, "\\\\.\\CNCA0"},
    {"\\\\.\\CNCA0.", 0, "\\\\.\\CNCA0"},
    {"\\\\.\\my-port_1.x", 0, "\\\\.\\my-port_1.x"},
    {"", ERROR_INVALID_NAME, ""},
    {"COM0", ERROR_INVALID_NAME, ""},
    {"COM4097", ERROR_INVALID_NAME, ""},
    {"\\\\.\\COM4097", ERROR_INVALID_NAME, ""},
    {"COM99999999999", ERROR_INVALID_NAME, ""},
    {"COM017", ERROR_INVALID_NAME, ""},
    {"\\\\.\\COM017", ERROR_INVALID_NAME, ""},
    {"COM1A", ERROR_INVALID_NAME, ""},
    {"COM+5", ERROR_INVALID_NAME, ""},
    {"\\\\.\\COM+5", ERROR_INVALID_NAME, ""},
    {"COM-1", ERROR_INVALID_NAME, ""},
    {"COM 5", ERROR_INVALID_NAME, ""},
    {"COM1:", ERROR_INVALID_NAME, ""},
    {"CNCA0", ERROR_INVALID_NAME, ""},
    // Another name of COM1, and the other DOS devices: not serial ports in their own right.
    {"\\\\.\\AUX", ERROR_INVALID_NAME, ""},
    {"\\\\.\\aux.", ERROR_INVALID_NAME, ""},
    {"\\\\.\\NUL", ERROR_INVALID_NAME, ""},
    {"\\\\.\\CON", ERROR_INVALID_NAME, ""},
    {"\\\\.\\PRN", ERROR_INVALID_NAME, ""},
    {"\\\\.\\LPT1", ERROR_INVALID_NAME, ""},
    {"\\\\.\\lpt3.", ERROR_INVALID_NAME, ""},
    {"LPT3", ERROR_INVALID_NAME, ""},
    {"\\\\.\\", ERROR_INVALID_NAME, ""},
    {"\\\\.\\.", ERROR_INVALID_NAME, ""},
    {"\\\\.\\...", ERROR_INVALID_NAME, ""},
    {"\\\\.\\.hidden", ERROR_INVALID_NAME, ""},
    {"\\\\.\\C:", ERROR_INVALID_NAME, ""},
    {"\\\\.\\Harddisk0Partition1", ERROR_INVALID_NAME, ""},
    {"\\\\.\\physicaldrive1", ERROR_INVALID_NAME, ""},
    {"\\\\.\\Volume{x}", ERROR_INVALID_NAME, ""},
    {"\\\\.\\GLOBALROOT\\Device", ERROR_INVALID_NAME, ""},
};
