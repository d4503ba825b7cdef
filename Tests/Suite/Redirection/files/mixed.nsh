echo mixed >> a.txt
