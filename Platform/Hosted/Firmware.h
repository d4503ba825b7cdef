// The hosted firmware's internal interface: what its services and protocols
// share with one another. Functions here are called by firmware code only;
// images reach the firmware solely through the system table.
#pragma once

#include <Uefi.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Hosted {

class Machine;

// --- System table (SystemTable.cpp) ---------------------------------------
EFI_SYSTEM_TABLE *SystemTable();
EFI_BOOT_SERVICES *BootServices();
EFI_RUNTIME_SERVICES *RuntimeServices();
// Recomputes a table header's CRC32 (field zeroed, HeaderSize bytes).
void UpdateTableCrc(EFI_TABLE_HEADER *Header);
UINT32 Crc32(const void *Data, size_t Size, UINT32 Seed = 0);
// The firmware's own image handle: the agent of HandleProtocol opens.
EFI_HANDLE FirmwareImageHandle();

// --- Memory (Memory.cpp) ---------------------------------------------------
// Pool and page memory handed to images. Every allocation is counted; the
// live ones can be listed at any moment.
void *PoolAllocate(size_t Size, EFI_MEMORY_TYPE Type = EfiBootServicesData);
void PoolFree(void *Buffer);
struct AllocationFailure {
  UINT64 FailNth = 0;      // the Nth allocation fails (1-based), 0 = never
  UINT64 FailAfter = 0;    // every allocation after the Nth fails, 0 = never
};
void SetAllocationFailure(const AllocationFailure &Failure);
UINT64 AllocationCount();
// Writes the live allocations; returns how many there were.
size_t ReportLiveAllocations(FILE *Out);
// True for a pointer this firmware handed out from the pool.
bool IsPoolPointer(const void *Buffer);

// --- Events, timers and the clock (Events.cpp) ----------------------------
// Time is kept in 100 ns units since the machine started. With the virtual
// clock, Stall and waits advance it at once (deterministic tests); with the
// real clock they take real time.
void UseVirtualClock(bool Virtual);
bool VirtualClock();
UINT64 Now();
// Something outside the event system that can signal events (console input).
// Poll may block up to TimeoutNs (0: do not block) and returns true when it
// may have signalled something; Pending says whether it ever can again.
struct EventSource {
  virtual ~EventSource() = default;
  virtual bool Poll(INT64 Timeout100ns) = 0;
  virtual bool Exhausted() = 0;
};
void AddEventSource(EventSource *Source);
void RemoveEventSource(EventSource *Source);
// Creates an event for firmware use (same rules as CreateEvent).
EFI_STATUS CreateFirmwareEvent(UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Notify, void *Context, EFI_EVENT *Event);
bool IsValidEvent(EFI_EVENT Event);

// --- Handle database (Handles.cpp) ----------------------------------------
bool IsValidHandle(EFI_HANDLE Handle);
// Every handle in creation order.
std::vector<EFI_HANDLE> AllHandles();
// The number a handle was created with (1 for the first); never reused.
UINT64 HandleNumber(EFI_HANDLE Handle);
// Interface of a protocol on a handle without an open record, or null.
void *FindProtocol(EFI_HANDLE Handle, const EFI_GUID &Guid);

// --- Images (Image.cpp) ----------------------------------------------------
// Makes a native function the entry point of a loaded image (the hosted
// shell itself and the firmware's own drivers are such images).
EFI_STATUS CreateNativeImage(EFI_IMAGE_ENTRY_POINT Entry, EFI_HANDLE Parent, EFI_HANDLE DeviceHandle,
                             const EFI_DEVICE_PATH_PROTOCOL *FilePath, EFI_MEMORY_TYPE CodeType,
                             EFI_HANDLE *ImageHandle);

// Where the machine says the shell image came from: a file-system handle
// and the image's path on it (set by the file-system component).
struct ImageLocation {
  EFI_HANDLE Device = nullptr;
  std::u16string Path;
};
ImageLocation &ShellImageLocation();
// A device path of one file-path node (and the end node) for Path.
std::vector<UINT8> FilePathNode(const std::u16string &Path);

// --- Power (Reset.cpp) -------------------------------------------------------
// Ends the run: the outermost loop in Main.cpp catches it and tears the
// machine down. Type is an EFI_RESET_TYPE, or -1 for "input ended".
struct PowerOff {
  int Type;
  EFI_STATUS Status;
  std::string Data;
};
[[noreturn]] void EndRun(const PowerOff &Reason);
// The process exit code for the shell's status or a reset status: 0 for
// success, else the status without its error bit, at most 123.
int ExitCodeFor(EFI_STATUS Status);

// --- Diagnostics -------------------------------------------------------------
// Firmware messages for the person running the machine (stderr).
void Diagnostic(const char *Format, ...) __attribute__((format(printf, 1, 2)));

// --- Components --------------------------------------------------------------
// Each service or protocol file contributes an installer that reads its part
// of the machine description and installs what it provides.
struct Component {
  const char *Name;
  int Order;  // lower first
  std::function<EFI_STATUS(Machine &)> Install;
  std::function<void()> Shutdown;
};
void RegisterComponent(Component C);
// Runs every installer in order; returns the first failure.
EFI_STATUS InstallComponents(Machine &M);
void ShutdownComponents();

// UCS-2 <-> UTF-8 for host-facing text.
std::string ToUtf8(const CHAR16 *Text, size_t Length = (size_t)-1);
std::u16string FromUtf8(const std::string &Text);

}  // namespace Hosted

// Components register themselves with a static object in their file.
#define HOSTED_COMPONENT(Id, ...) \
  static const bool Id##Registered = (::Hosted::RegisterComponent(::Hosted::Component{__VA_ARGS__}), true)
