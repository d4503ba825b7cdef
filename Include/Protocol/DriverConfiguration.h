// The driver configuration protocols (the original and version 2 share one
// layout; their language lists differ as the component names' do).
#pragma once

#include <Uefi/UefiBaseType.h>

// Lets a caller have a driver show its options, check them or reset them for one controller, and
// learn what must follow. SetOptions and ForceDefaults report that follow-up through
// ActionRequired, while OptionsValid only checks. One table type serves both GUIDs.
inline EFI_GUID gEfiDriverConfigurationProtocolGuid = {
    0x107A772B, 0xD5E1, 0x11D4, {0x9A, 0x46, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
inline EFI_GUID gEfiDriverConfiguration2ProtocolGuid = {
    0xBFD7DC1D, 0x24F1, 0x40D9, {0x82, 0xE7, 0x2E, 0x09, 0xBB, 0x6B, 0x4E, 0xBE}};

// The fixed UINT32 base keeps the value at four bytes, which matters because the driver writes it
// through the caller's pointer.
enum EFI_DRIVER_CONFIGURATION_ACTION_REQUIRED : UINT32 {
  EfiDriverConfigurationActionNone = 0,
  EfiDriverConfigurationActionStopController = 1,
  EfiDriverConfigurationActionRestartController = 2,
  EfiDriverConfigurationActionRestartPlatform = 3,
  // Evaluates to 4, one past the last action; it is a bound and not an action.
  EfiDriverConfigurationActionMaximum
};

#define EFI_DRIVER_CONFIGURATION_SAFE_DEFAULTS 0x00000000
#define EFI_DRIVER_CONFIGURATION_MANUFACTURING_DEFAULTS 0x00000001
#define EFI_DRIVER_CONFIGURATION_CUSTOM_DEFAULTS 0x00000002
#define EFI_DRIVER_CONFIGURATION_PERORMANCE_DEFAULTS 0x00000003

struct EFI_DRIVER_CONFIGURATION2_PROTOCOL {
  // The driver does not carry out the follow-up itself: the caller must act on *ActionRequired,
  // for instance by restarting the controller on 2.
  EFI_STATUS(EFIAPI *SetOptions)
  (EFI_DRIVER_CONFIGURATION2_PROTOCOL *This, EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle, CHAR8 *Language,
   EFI_DRIVER_CONFIGURATION_ACTION_REQUIRED *ActionRequired);
  EFI_STATUS(EFIAPI *OptionsValid)
  (EFI_DRIVER_CONFIGURATION2_PROTOCOL *This, EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle);
  EFI_STATUS(EFIAPI *ForceDefaults)
  (EFI_DRIVER_CONFIGURATION2_PROTOCOL *This, EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle, UINT32 DefaultType,
   EFI_DRIVER_CONFIGURATION_ACTION_REQUIRED *ActionRequired);
  CHAR8 *SupportedLanguages;
};
typedef EFI_DRIVER_CONFIGURATION2_PROTOCOL EFI_DRIVER_CONFIGURATION_PROTOCOL;
