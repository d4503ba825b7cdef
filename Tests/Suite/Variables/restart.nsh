# After the restart: the non-volatile variable is back, the volatile one is
# gone; the first is deleted so that the store ends as it began.
set suitenv
echo [%suitenv%] [%suitevol%]
set -d suitenv
