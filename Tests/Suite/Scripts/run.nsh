# Script flow on real firmware: loops over lists, files and numbers,
# conditions, jumps, shifted parameters, nested scripts and their exits.
for %a in one "two words" three
  echo item %a
endfor
for %b run (1 5 2)
  echo number %b
endfor
for %c in *.nsh
  echo script %c
endfor
if exist args.nsh then
  echo args.nsh is there
endif
if not exist nothing.nsh then
  echo nothing.nsh is not
endif
if /i "ABC" == "abc" then
  echo case ignored
else
  echo case kept
endif
if 10 gt 9 then
  echo ten is greater
endif
if "abc" == "abd" then
  echo wrong
else
  echo unequal
endif
goto later
echo skipped by goto
:later
echo after the label
args.nsh one "two three" four
echo args returned %lasterror%
ending.nsh
echo ending returned %lasterror%
stall 1000
echo stalled
