# A UEFI application started by the shell on this firmware: loaded from the
# ESP, given its arguments and standard files, its status kept.
fs0:\TestApp.efi one "two words" exit=3
echo returned %lasterror%
fs0:\TestApp.efi exitcall=0x5 exitdata=why
echo returned %lasterror%
fs0:\TestApp.efi getenv=homefilesystem
