# Pipes: each stage runs with the one before as its input, the last one's
# output shows or is redirected; a pipe with an empty stage is refused and
# ends its script.
echo a | echo b
echo first |a echo second
ls | echo listed
echo a | echo b > piped.txt
type piped.txt
echo "a|b"
echo a^|b
open.nsh
empty.nsh
echo after the refusals
