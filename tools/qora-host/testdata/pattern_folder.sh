# The files of the pattern cases, made in the current folder: four scripts
# that pass (one named beyond ASCII), and what a pattern for scripts must
# leave out: a name that begins with '.', another extension, a folder.
set -eu
script='create\nget NTMP\nexpect value 52\ndestroy\n'
for name in b a ab ü .a; do printf "$script" > "$name.qs"; done
: > x.txt
mkdir sub
printf "$script" > sub/c.qs
