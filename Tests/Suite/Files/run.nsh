# Files on the ESP: made, copied, moved, renamed and removed by the shell;
# the runner reads the disk back afterwards.
mkdir made made\deeper
cp a.txt made
cp sub made
cp -r sub made
cp a.txt made\deeper\renamed.txt
cp -q a.txt gone.txt
rm gone.txt
rm -q made\deeper
ls made
ls -r made\sub
ls nothing.txt
cp a.txt locked.txt
attrib +r locked.txt
attrib locked.txt
rm -q locked.txt
attrib -r locked.txt
rm -q locked.txt
mv made\a.txt moved.txt
mv a.txt fs1:\
ls fs1:\a.txt
mv fs1:\a.txt a.txt
cd made
cd
cd ..
cd
mkdir a.txt
