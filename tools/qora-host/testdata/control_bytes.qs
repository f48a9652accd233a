# A command with a terminal control sequence in it.
get [2JNTMP
