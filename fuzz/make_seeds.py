#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/.

Each seed is a small, meaningful input in the layout that the target's
decoder reads (see the comments at the top of session_fuzzer.cpp and
list_fuzzer.cpp); the fuzzer mutates from there. Run it again after changing
a decoder, and commit what it writes.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

GET_CODES = ["NTMP", "NGUT", "NGPS", "GEC0", "GEC1", "GEU0", "NPLH", "NPLL", "NTPP", "NPSH",
             "NPSL", "NRPA", "NRPD", "NRTG", "NGSR", "NGSM", "NRAC", "NGOA", "NGOD", "NCOA",
             "NCOD", "NOBM", "NGDB"]
SET_CODES = ["NGOA", "NGOD", "NCOA", "NCOD", "NGOC", "NCOC", "NSDB", "NPLH", "NPLL", "NPHC",
             "NPLC", "NTPP", "NTPC", "NTCS", "NSSR", "NSRC", "NSSM", "NSMC"]
LIST_WORDS = ["QORA_DOMAIN_TYPE_", "qora_domain_type_", "QORA DOMAIN TYPE ",
              "QORA_DOMAIN_TYPE_KORAX", "QORA_DOMAIN_TYPE_DGFXMCP", "KORAX", "korax", "DGFXMCP",
              "dgfxmcp", "KORA", "KORAXX", " KORAX", "DGFX MCP", "AHCI", "ZDGFXCORE", "ZDGFX2",
              "ALL", "INVALID", "M2CNV", "MANAGER", "WWANRFIM", "Qora_Domain_Type_Korax",
              "QORA_DOMAIN_TYPE", "_"]

UINT8, UINT32, BINARY, VOID = 1, 3, 7, 24
OTHER_TYPES = [1, 2, 3, 4, 5, 7, 8, 13, 20, 24, 32]  # fuzz_host.cpp, DecodeRecord


# --- Session fuzzer ---------------------------------------------------------

def level(value):
    """The first action byte: the trace level (value % 6) - 1."""
    return bytes([value + 1])


def create(trace_level=4, services=None):
    # flags 0 (no GetActionInterface call, record and slot present), the
    # trace level as (byte % 7) - 1, typical type, size and version.
    out = bytes([0, trace_level + 1, 0, 0, 0])
    if services is None:
        return out + b"\x00"
    mask = 0xC0
    for bit, name in enumerate(["trace", "send", "register", "execute"]):
        if name in services:
            mask |= 1 << bit
    return out + bytes([mask])


def record(content, typical_length, type_=None, length=None, data_length=None, shape=0):
    """A host record: shape, type, length, data length, then the content."""
    out = bytes([shape])
    if type_ is None:
        out += b"\x00"
    else:
        index = OTHER_TYPES.index(type_)
        out += bytes([160 + (index - 160 % len(OTHER_TYPES)) % len(OTHER_TYPES)])
    size = typical_length
    if length is None:
        out += b"\x00"
    else:
        assert length < 24
        out += bytes([168 + length])  # 150..239: length = byte % 24
        size = length
    if data_length is None:
        out += b"\x00"
    else:
        assert data_length < 24
        out += bytes([192 + data_length])  # 180..219: data length = byte % 24
    if shape != 0xFE:  # a null buffer takes no content; an absent record does
        out += bytes(content[:size]).ljust(size, b"\x00")
    return out


def get(code, response_length=None, response_type=None, p1_length=None, participant=0,
        p1_shape=0, response_shape=0):
    typical = 16 if code == "GEC1" else 4
    return (bytes([0, participant, GET_CODES.index(code)]) +
            record(code.encode(), 4, length=p1_length, shape=p1_shape) +
            record(b"", typical, type_=response_type, length=response_length,
                   shape=response_shape))


def set_(code, value=0, request_length=None, request_type=None):
    return (bytes([6, 0, SET_CODES.index(code)]) + record(code.encode(), 4) +
            record(struct.pack("<i", value), 4, type_=request_type, length=request_length))


def event(kind, value, participant=0, type_=None, length=None, data_length=None, shape=0):
    choice = {34: 0, 44: 80, 84: 150}[kind]
    value_byte = (value + 1) % 7 if kind == 34 else value % 3
    return (bytes([10, participant, choice]) +
            record(struct.pack("<i", value), 4, type_=type_, length=length,
                   data_length=data_length, shape=shape) + bytes([value_byte]))


def destroy():
    return bytes([15])


def session(actions, answers=b""):
    return struct.pack("<H", len(actions)) + actions + answers


# Answers at trace level 0, where no trace line asks for a byte.
def answer_plain(status_byte=0):
    return bytes([0, status_byte, 0])  # call-back byte, status, reported length


def answer_list(words=(), status_byte=0, needed=None):
    out = bytes([0, status_byte])
    if needed is not None:
        assert 128 <= needed < 384
        return out + bytes([1, needed - 128])
    for word in words:
        out += bytes([120 + LIST_WORDS.index(word)]) if word != "|" else bytes([96])
    return out + bytes([248, 0])  # end of text, data length = text length


def answer_status(status_byte=0):
    return bytes([0, status_byte])


STATUS_1300 = 154  # DecodeStatus: 144..239 picks kStatuses[byte % 14]; index 0 is 1300

SESSION_SEEDS = {
    "startup-get": session(level(4) + create() + get("NTMP")),
    "power-source": session(level(4) + create() + event(44, 1) + get("NTPP") + set_("NTPP", 50) +
                            set_("NPHC") + get("GEC1") + get("NPLL") + set_("NPLH", 90) +
                            event(44, 0) + get("NPLH")),
    "rebind": session(level(3) + create(3) + get("NTMP") + event(84, 0) + get("NGOD") +
                      set_("NGOD", 1) + event(34, 2) + get("NTMP", participant=170) +
                      event(84, 0, participant=170) + event(84, 0, participant=200)),
    "bad-records": session(level(2) + create(2) + get("NTMP") +
                           get("NTMP", p1_shape=0xFF) +
                           get("NTMP", response_type=UINT32, response_length=2) +
                           get("NTMP", p1_length=3) +
                           get("GEU0", response_type=VOID, response_length=2) +
                           get("GEC1", response_length=8) +
                           set_("NTPP", request_type=UINT32, request_length=2) +
                           set_("NSDB", request_type=UINT8, request_length=1) +
                           event(44, 1, type_=UINT8, length=1, data_length=4) +
                           event(34, 4, shape=0xFF) + event(44, 1, data_length=2)),
    "list-needs-more": session(
        level(0) + create(-1) + get("NTMP"),
        answer_plain() + answer_plain() +
        answer_list(status_byte=STATUS_1300, needed=200) +
        answer_list(["QORA_DOMAIN_TYPE_KORAX", "|", "dgfxmcp"]) +
        answer_list(status_byte=STATUS_1300, needed=130) + answer_list(["AHCI", "|", "|"]) +
        answer_status()),
    "call-back": session(
        level(0) + create(-1) + get("NTMP"),
        answer_plain() + answer_plain() + answer_list() + answer_status() + answer_list() +
        answer_status() + answer_status() + answer_status() +
        # GET_PARTICIPANT_TYPE calls back with event 84, then answers 44.
        bytes([0xFF, 2, 0, 150]) + record(b"", 4) + bytes([0]) + bytes([0, 0, 0])),
    "recreate": session(level(4) + create() + create() + get("NTMP") + destroy() +
                        create(4, services=["trace", "send", "execute"]) + get("NTMP") +
                        create(4, services=["send", "register", "execute"]) + get("NTMP")),
}


# --- List fuzzer ----------------------------------------------------------------

def list_input(words, trace_level=4, first=0, needed=0, second=0, mode=0, reported=None):
    out = bytes([trace_level - 1, first]) + struct.pack("<H", needed) + bytes([second, mode])
    if reported is not None:
        out += struct.pack("<I", reported)
    for word in words:
        if isinstance(word, int):
            out += bytes([0, word])  # one raw byte
        elif word == "|":
            out += bytes([96])
        else:
            out += bytes([120 + LIST_WORDS.index(word)])
    return out


LIST_SEEDS = {
    "names-korax": list_input(["QORA_DOMAIN_TYPE_KORAX"]),
    "suffix-lower": list_input(["AHCI", "|", "dgfxmcp", "|", "ZDGFX2"]),
    "needs-more": list_input(["QORA_DOMAIN_TYPE_"] * 8 + ["|", "KORAX"], first=200, needed=300),
    "separators": list_input(["|", "|", "|"], trace_level=3),
    "nul-inside": list_input(["AHCI", 0, "KORAX", "|", "DGFXMCP"], mode=250, reported=4000),
    "failure": list_input(["KORAX"], first=230),
    "near-misses": list_input(["QORA DOMAIN TYPE ", "KORAX", "|", " KORAX", "|", "KORAXX", "|",
                               "qora_domain_type_", "|", "Qora_Domain_Type_Korax"], mode=180),
}


def write(target, seeds):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)


if __name__ == "__main__":
    write("session", SESSION_SEEDS)
    write("list", LIST_SEEDS)
