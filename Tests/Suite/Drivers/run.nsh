# Images as drivers: load starts a boot-service driver and connects it; a
# driver that offers a dynamic command adds a command with its own help; an
# application is refused by load; connect and reconnect of everything.
load fs0:\TestDriver.efi
echo [%lasterror%]
load fs0:\DynamicCommand.efi
hello
help hello
load fs0:\TestApp.efi
load nothing.efi
connect
reconnect -r
