// kor_iface.h for C++ code in this repository (the module, the host core,
// the tools and the tests): the boundary's fixed values as typed constants,
// and action codes made from their four characters at compile time. Not part
// of the public headers.
#pragma once

#include <cstdint>

#include "kor_iface.h"

inline constexpr uint32_t kQoraInterfaceType = QORA_INTERFACE_TYPE;
inline constexpr uint16_t kQoraInterfaceVersion = QORA_INTERFACE_VERSION;
inline constexpr uint16_t kQoraInterfaceSize = QORA_INTERFACE_SIZE;
inline constexpr uint32_t kQoraActionType = KOR_ACTION_TYPE;
inline constexpr uint16_t kQoraDomainD0 = QORA_DOMAIN_D0;
inline constexpr uint8_t kQoraNoInstance = QORA_NO_INSTANCE;
inline constexpr uint64_t kQoraNoParticipant = QORA_NO_PARTICIPANT;
inline constexpr uint64_t kQoraHostParticipant = QORA_HOST_PARTICIPANT;
inline constexpr uint64_t kQoraVerbosityParticipant = QORA_VERBOSITY_PARTICIPANT;
static_assert(kQoraVerbosityParticipant == ~uint64_t{1});

// Four ASCII characters as an action code, the first in the lowest byte.
constexpr uint32_t QoraCode(const char (&text)[5]) {
  return uint32_t(uint8_t(text[0])) | uint32_t(uint8_t(text[1])) << 8 |
         uint32_t(uint8_t(text[2])) << 16 | uint32_t(uint8_t(text[3])) << 24;
}
static_assert(QoraCode("NTMP") == 0x504D544Eu);
