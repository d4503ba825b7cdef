// The shell core's global state and the entry points its parts share.
#pragma once

#include <Library/Support/List.h>
#include <Uefi.h>

// Bits of ShellCore.StartupOptions, one per option of the shell's own
// command line.
enum : UINT16 {
  StartupRunScript = 0x0001,     // -startup
  StartupNoScript = 0x0002,      // -nostartup
  StartupNoConsoleOut = 0x0004,  // -noconsoleout
  StartupNoConsoleIn = 0x0008,   // -noconsolein
  StartupNoInterrupt = 0x0010,   // -nointerrupt
  StartupNoMap = 0x0020,         // -nomap
  StartupNoVersion = 0x0040,     // -noversion
  StartupDelayGiven = 0x0080,    // -delay
  StartupExit = 0x0100,          // -exit
  StartupNoNest = 0x0200,        // -nonest
};

constexpr UINTN KeyNotifySlots = 6;

struct ShellCoreRecord {
  UINT16 StartupOptions;
  UINT64 StartupDelay;
  CHAR16 *StartupCommand;
  CHAR16 *StartupCommandTail;
  BOOLEAN RootInstance;
  EFI_SHELL_PARAMETERS_PROTOCOL *ParentParameters;
  EFI_SHELL_PARAMETERS_PROTOCOL *ShellParameters;
  EFI_DEVICE_PATH_PROTOCOL *ImageDevicePath;
  EFI_DEVICE_PATH_PROTOCOL *ImageFilePath;
  volatile BOOLEAN OutputHalted;
  BOOLEAN PageBreakOn;
  // Key notifications registered at start, for unregistration at the end.
  VOID *KeyNotifyHandles[KeyNotifySlots];
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *KeyNotifyProtocol[KeyNotifySlots];
  // The console input put aside while -noconsolein is in force.
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *SavedConIn;
  EFI_HANDLE SavedConInHandle;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *NulConIn;
  // Buffers handed out for "the rest of this prompt line", freed at the next prompt.
  LIST_ENTRY BuffersToFree;
  LIST_ENTRY PipeStack;
  LIST_ENTRY SecondBufferList;
  EFI_HII_HANDLE StringPackage;
  BOOLEAN ShellProtocolInstalled;
};

struct ExitRequestRecord {
  BOOLEAN Requested;
  BOOLEAN ScriptOnlyExit;
  UINT64 ExitCode;
};

extern ShellCoreRecord ShellCore;
extern ExitRequestRecord ExitRequest;
extern EFI_SHELL_PROTOCOL ShellProtocolInstance;

// Start-up, the prompt loop and teardown; returns the shell's exit status.
EFI_STATUS ShellMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
void PromptOnce();
// Toggles the exit request (see the exit command and scripts).
void RequestExit(BOOLEAN ScriptOnly, UINT64 Code);

// Queues a buffer to be freed before the next prompt; the buffer belongs to
// the shell until then (strings GetEnv and GetCurDir return). Gives the
// buffer back, or frees it and gives null when it cannot be queued.
const CHAR16 *QueueForFree(CHAR16 *Buffer);
void FreeQueuedBuffers(LIST_ENTRY *List);
// Moves every queued buffer of one list to the end of another.
void MoveBufferList(LIST_ENTRY *From, LIST_ENTRY *To);

// Runs one command line (typed, from a script, from Execute or from the
// shell's own command line). CommandStatus receives the command's own result.
EFI_STATUS ExecuteLine(const CHAR16 *Line, EFI_STATUS *CommandStatus);

// Recomputes the system table's CRC32 after a console was swapped.
void UpdateSystemTableCrc();
