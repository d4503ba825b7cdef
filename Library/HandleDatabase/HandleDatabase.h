// The handle database as the shell sees it: small handle numbers that stay
// the same while the shell runs, and the driver-model relationships between
// handles, worked out afresh on every question from the open records.
#pragma once

#include <Uefi.h>

// --- Handle indexes -------------------------------------------------------------
// Index 0 means no handle. The first handle the firmware lists gets 1;
// handles seen later get the next free number. Numbers are never reused:
// the number of a handle that vanished converts to null for good.
UINTN HandleToIndex(EFI_HANDLE Handle);
EFI_HANDLE IndexToHandle(UINTN Index);
// Newly allocated, null-terminated: the handles with Protocol (every handle
// when Protocol is null), in database order; null when there are none.
EFI_HANDLE *ListHandles(const EFI_GUID *Protocol);
// Forgets the numbering and the protocol names registered at run time (the
// end of the shell; a new machine under test).
void FreeHandleDatabase();

// --- Relationships ----------------------------------------------------------------
// What a handle is, relative to a driver and/or a controller.
typedef UINT64 HandleRoles;
constexpr HandleRoles RoleImage = 0x2;           // carries the loaded-image protocol
constexpr HandleRoles RoleDriverBinding = 0x4;   // carries the driver-binding protocol
constexpr HandleRoles RoleDeviceDriver = 0x8;    // a driver managing the controller
constexpr HandleRoles RoleBusDriver = 0x10;      // a driver that made children of the controller
constexpr HandleRoles RoleConfiguration = 0x20;  // driver configuration (1 or 2)
constexpr HandleRoles RoleDiagnostics = 0x40;    // driver diagnostics (1 or 2)
constexpr HandleRoles RoleComponentName = 0x80;  // component name (1 or 2)
constexpr HandleRoles RoleDevice = 0x100;        // a device path, or a device found by the relations
constexpr HandleRoles RoleParent = 0x200;        // a parent of the controller
constexpr HandleRoles RoleController = 0x400;    // a controller the driver manages (or that controller)
constexpr HandleRoles RoleChild = 0x800;         // a child the driver made

// The masks the driver commands ask with.
constexpr HandleRoles DriversOfController = RoleDriverBinding | RoleDeviceDriver;  // null, C
constexpr HandleRoles ParentsOfController = RoleParent;                            // null, C
constexpr HandleRoles ControllersOfDriver = RoleController | RoleDevice;           // D, null
constexpr HandleRoles ChildrenOfDriver = RoleChild | RoleDevice;                   // D, C

// Every handle with its roles relative to Driver and/or Controller (either
// may be null). The caller frees both arrays.
EFI_STATUS ClassifyHandles(EFI_HANDLE Driver, EFI_HANDLE Controller, UINTN *Count, EFI_HANDLE **Handles,
                           HandleRoles **Roles);
// The handles whose roles contain every bit of Mask, in database order
// (Handles may be null when only the count is wanted; else a newly
// allocated null-terminated array). EFI_INVALID_PARAMETER for RoleChild
// without a driver; EFI_NOT_FOUND when nothing matches.
EFI_STATUS HandlesByRelationship(EFI_HANDLE Driver, EFI_HANDLE Controller, HandleRoles Mask, UINTN *Count,
                                 EFI_HANDLE **Handles);
// Every child of Controller made by any of its drivers, each once, as a
// newly allocated null-terminated array; count 0 and a null array when
// there are none.
EFI_STATUS ChildrenOfController(EFI_HANDLE Controller, UINTN *Count, EFI_HANDLE **Children);
// Newly allocated, null-terminated: the handles carrying at least one of
// the protocols (a null-terminated list), each once; null when none.
EFI_HANDLE *HandlesWithAnyProtocol(const EFI_GUID *const *Protocols);

// --- Driver names -----------------------------------------------------------------
// The driver's own name for itself (the driver's string, not a copy), from
// its component-name protocol, version 2 first; null when it gives none.
const CHAR16 *DriverDisplayName(EFI_HANDLE Driver, const CHAR8 *Language);
// The language of Supported to ask a driver in: the best match for
// Language, then PlatformLang, then Supported's own first entry. Newly
// allocated; null when Supported is empty.
CHAR8 *PickProtocolLanguage(const CHAR8 *Supported, const CHAR8 *Language);
// The best name of a device (the shell protocol's GetDeviceName): what a
// driver managing it calls it (Flags bit 0; the drivers of its parents are
// asked about it as a child when its own have no name), else the text of its
// device path (bit 1). A newly allocated copy; EFI_NOT_FOUND when neither
// gives one.
EFI_STATUS DeviceNameOf(EFI_HANDLE Device, UINT32 Flags, const CHAR8 *Language, CHAR16 **Name);
