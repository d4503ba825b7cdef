# date, time and timezone: the formats of what the firmware's clock says
# (the values change from run to run), and the refusals.
date
time
timezone
date 13/40/2026
time 25:00
timezone -s 99:00
date -zz
