# type shows 8-bit and UCS-2 files as text; -a and -u force the reading.
type ascii.txt
type ucs2.txt
type ascii.txt ucs2.txt
type -a ascii.txt
type nothing.txt
cat ascii.txt
