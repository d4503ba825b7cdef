// Everything the shell and the firmware glue need from the UEFI and UEFI
// Shell definitions, in one include.
#pragma once

#include <Guid/FileInfo.h>
#include <Guid/GlobalVariable.h>
#include <Protocol/BlockIo.h>
#include <Protocol/DevicePath.h>
#include <Protocol/DevicePathToText.h>
#include <Protocol/DriverBinding.h>
#include <Protocol/Hii.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/Shell.h>
#include <Protocol/SimpleFileSystem.h>
#include <Protocol/SimpleTextIn.h>
#include <Protocol/SimpleTextOut.h>
#include <Protocol/UnicodeCollation.h>
#include <Uefi/UefiBaseType.h>
#include <Uefi/UefiHii.h>
#include <Uefi/UefiSpec.h>
