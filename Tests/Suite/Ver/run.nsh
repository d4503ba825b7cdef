# ver and help: versions, the command list and a manual page.
ver
ver -s
ver -zz
help ver
help nosuchcommand
help -zz
