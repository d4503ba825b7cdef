# Input the shell must survive with the proper message: scripts with a
# broken encoding, an unknown command, a full volume during cp, and files
# that are not text.
ucs2.nsh
odd.nsh
echo odd returned %lasterror%
bytes.nsh
echo bytes returned %lasterror%
bom.nsh
echo bom returned %lasterror%
nosuchcommand
echo unknown returned %lasterror%
cp big.bin fs1:\
echo cp returned %lasterror%
ls fs1:\big.bin
rm -q fs1:\big.bin
cp -q big.bin fs1:\
type -a big.bin > NUL
echo type returned %lasterror%
