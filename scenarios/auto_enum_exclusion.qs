# Auto-enumeration exclusion.
#
# Before each announcement the module reads the host's list (primitive 910);
# a participant whose domain type the list names is left to the host. Names
# may be written in full or without the "QORA_DOMAIN_TYPE_" prefix, in any
# letter case.

auto-enum "QORA_DOMAIN_TYPE_KORAX"
create
expect status QORA_OK
expect announced MCP
expect trace "Debug: Auto-enumeration disabled, participant will not be created."
destroy

auto-enum "dgfxmcp"
create
expect announced KORAX
destroy

# Other domain types, the bare prefix and unknown names exclude nothing.
auto-enum "QORA_DOMAIN_TYPE_FAN|battery|QORA_DOMAIN_TYPE_|NOTHING"
create
expect announced KORAX MCP
destroy

# Blanks make a token match nothing; so does the prefix written with blanks.
auto-enum "QORA DOMAIN TYPE KORAX| KORAX|KORAX "
create
expect announced KORAX MCP
destroy

# Separators only: no token, and not an empty list either.
auto-enum "|||"
create
expect announced KORAX MCP
expect no-trace "Empty list"
destroy

auto-enum ""
create
expect announced KORAX MCP
expect trace "Debug: Empty list present, assuming enumeration allowed"
destroy

# A list longer than the module's first 128-byte buffer: the host answers
# QORA_E_NEED_LARGER_BUFFER with the size it needs (174 characters and a
# NUL), and the module asks again with a buffer of that size.
auto-enum "QORA_DOMAIN_TYPE_PROCESSOR|QORA_DOMAIN_TYPE_GRAPHICS|QORA_DOMAIN_TYPE_MEMORY|QORA_DOMAIN_TYPE_TEMPERATURE|QORA_DOMAIN_TYPE_FAN|QORA_DOMAIN_TYPE_CHIPSET|QORA_DOMAIN_TYPE_KORAX"
create
expect announced MCP
expect trace "Debug: Re-malloc: original buffer size 128; New buffer size 175 byte"
destroy

# A failing list primitive: neither participant is announced, start-up goes on.
fail GET_AUTO_ENUM_LIST QORA_E_NOT_SUPPORTED
create
expect status QORA_OK
expect announced none
expect trace "Debug: Primitive failure, enumeration disallowed"
destroy

expect violations 0
