# The mapping table: names, consistent names, types, a name given and taken
# away, and the files a new name reaches.
map
map -c
map -f
map -t hd
map fs*
map -sfo fs1
map suitefs fs1:
ls suitefs:\filler.bin
map -d suitefs
map nothing
map -zz
