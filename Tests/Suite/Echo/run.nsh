echo hello world
echo "quoted  blanks"
echo -on
echo shown
@echo not echoed
echo -off
echo %lasterror%
