# Only comments: no command.

# create
