# Leaves the action created: a second session of the same loaded module
# would find it and refuse the create.
create
expect status QORA_OK
