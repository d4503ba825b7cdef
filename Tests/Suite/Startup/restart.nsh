# The start after the restart found EFI\BOOT\startup.nsh beside its image.
echo [%homefilesystem%] [%0]
