echo before the exit
exit /b 7
echo never
