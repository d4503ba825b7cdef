// The serial I/O protocol of a UART: byte streams and line settings.
#pragma once

#include <Uefi/UefiBaseType.h>

// Drives a serial port: SetAttributes sets up the line, SetControl and GetControl handle the
// signal bits, and Read and Write move bytes. Mode shows the settings in force and is changed
// through the calls, not by writing to it.
inline EFI_GUID gEfiSerialIoProtocolGuid = {
    0xBB25CF6F, 0xF1D4, 0x11D2, {0x9A, 0x0C, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0xFD}};

#define EFI_SERIAL_IO_PROTOCOL_REVISION 0x00010000
// Compare Revision with this before reading DeviceTypeGuid, as an older table ends at Mode.
#define EFI_SERIAL_IO_PROTOCOL_REVISION1p1 0x00010001

enum EFI_PARITY_TYPE { DefaultParity, NoParity, EvenParity, OddParity, MarkParity, SpaceParity };
enum EFI_STOP_BITS_TYPE { DefaultStopBits, OneStopBit, OneFiveStopBits, TwoStopBits };

// Control bits of SetControl and GetControl.
#define EFI_SERIAL_CLEAR_TO_SEND 0x0010
// The modem inputs and the two buffer-empty bits are status only; SetControl accepts just the
// request, ready, loopback and flow control bits.
#define EFI_SERIAL_DATA_SET_READY 0x0020
#define EFI_SERIAL_RING_INDICATE 0x0040
#define EFI_SERIAL_CARRIER_DETECT 0x0080
#define EFI_SERIAL_REQUEST_TO_SEND 0x0002
#define EFI_SERIAL_DATA_TERMINAL_READY 0x0001
#define EFI_SERIAL_INPUT_BUFFER_EMPTY 0x0100
#define EFI_SERIAL_OUTPUT_BUFFER_EMPTY 0x0200
#define EFI_SERIAL_HARDWARE_LOOPBACK_ENABLE 0x1000
#define EFI_SERIAL_SOFTWARE_LOOPBACK_ENABLE 0x2000
#define EFI_SERIAL_HARDWARE_FLOW_CONTROL_ENABLE 0x4000

struct SERIAL_IO_MODE {
  UINT32 ControlMask;
  // In microseconds.
  UINT32 Timeout;
  UINT64 BaudRate;
  UINT32 ReceiveFifoDepth;
  UINT32 DataBits;
  // Holds an EFI_PARITY_TYPE value, so EvenParity reads as 2; StopBits likewise holds an
  // EFI_STOP_BITS_TYPE.
  UINT32 Parity;
  UINT32 StopBits;
};

struct EFI_SERIAL_IO_PROTOCOL {
  UINT32 Revision;
  EFI_STATUS(EFIAPI *Reset)(EFI_SERIAL_IO_PROTOCOL *This);
  // Zero for the numeric settings and the Default enumerators select the device's own defaults.
  EFI_STATUS(EFIAPI *SetAttributes)
  (EFI_SERIAL_IO_PROTOCOL *This, UINT64 BaudRate, UINT32 ReceiveFifoDepth, UINT32 Timeout, EFI_PARITY_TYPE Parity,
   UINT8 DataBits, EFI_STOP_BITS_TYPE StopBits);
  EFI_STATUS(EFIAPI *SetControl)(EFI_SERIAL_IO_PROTOCOL *This, UINT32 Control);
  EFI_STATUS(EFIAPI *GetControl)(EFI_SERIAL_IO_PROTOCOL *This, UINT32 *Control);
  // *BufferSize is the byte count wanted on entry and the count moved on return; after EFI_TIMEOUT
  // it may be smaller, so continue from there.
  EFI_STATUS(EFIAPI *Write)(EFI_SERIAL_IO_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
  EFI_STATUS(EFIAPI *Read)(EFI_SERIAL_IO_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
  SERIAL_IO_MODE *Mode;
  // Revision 1.1.
  const EFI_GUID *DeviceTypeGuid;
};
