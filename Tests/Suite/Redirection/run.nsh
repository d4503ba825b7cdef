# Output into files (UCS-2 and 8-bit, new and appended) and into variables;
# each refused redirection ends its script, so each has a script of its own.
echo first > out.txt
echo second >> out.txt
echo ascii >a a.txt
echo more >>a a.txt
ls missing.txt > listing.txt
type listing.txt
echo into a variable >v captured
echo [%captured%]
echo " and more" >>v captured
echo [%captured%]
type a.txt > typed.txt
type a.txt >a typed-a.txt
echo gone > NUL
mixed.nsh
twice.nsh
nodir.nsh
notarget.nsh
echo after the refusals
