# set: a non-volatile and a volatile variable made, shown, used, changed and
# deleted; the non-volatile one waits for the restart.
set suitenv "stored value"
set -v suitevol "volatile value"
set suitenv
set suitevol
echo [%suitenv%] [%suitevol%]
set suitevol "changed"
echo [%suitevol%]
set -d suitevol
echo [%suitevol%]
set -d suitevol
set lasterror 5
set -zz
