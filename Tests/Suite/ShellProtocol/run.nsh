# The shell protocol as a third-party tool uses it, on real firmware: files,
# patterns, directories, variables, aliases, state, device names, mappings
# and Execute.
fs0:\ShellClient.efi state read=note.txt read=missing.txt find=*.txt find=FS0:\suite\ShellProtocol\*.nsh
fs0:\ShellClient.efi curdir curdirof=FS0: curdirof=FS9: setenv=fresh=1 getenv=fresh getenv=nosuch
fs0:\ShellClient.efi getalias=dir setalias=suitels=ls getalias=suitels delalias=suitels getalias=suitels
fs0:\ShellClient.efi devicename=FS0: mapnames=FS1: guids
fs0:\ShellClient.efi "execute=echo from Execute" "execute=nosuchcommand"
