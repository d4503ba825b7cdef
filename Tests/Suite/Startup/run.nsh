# What start-up left for scripts: the shell's read-only variables, the
# script's own name, and where it runs.
echo [%uefishellversion%] [%uefishellsupport%] [%uefiversion%]
echo [%homefilesystem%] [%nonesting%]
echo [%0]
echo [%cwd%]
echo [%path%]
