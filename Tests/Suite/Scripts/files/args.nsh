echo [%0] [%1] [%2] [%3] [%4]
shift
echo [%1] [%2]
