// The GPU bridge: the action's context record, its start-up and tear-down,
// binding of the KORAX participant, the GET and SET tables, the events that
// change the bridge's state, and the participant announcements.
//
// Threading: the host may call the request and event entry points from
// several threads at once, but never alongside ActionCreate's checks or
// ActionDestroy. The context's lock serialises start-up, tear-down, binding
// and unbinding; everything else reads and writes the context's atomic fields
// without it. The lock is not re-entrant: a thread that calls back into the
// module while it holds the lock (from inside a host service) is refused with
// QORA_E_UNSPECIFIED where it would need the lock.
#pragma once

#include <cstdint>

#include "kor_iface_cpp.h"

namespace kor {

// Start-up sequence of ActionCreate: writes null into *actionContextSlot,
// makes (or reuses) the context record and, under its lock, switches the
// host's NVAPI action off and on and announces the two participants. Returns
// the first failing status.
int32_t InitializeActionWin(void** actionContextSlot);

// Tear-down step of ActionDestroy: switches the NVAPI action off while a
// participant is bound and retires the context record. Returns
// QORA_E_UNSPECIFIED, doing nothing, when called from inside a host service
// while this thread holds the lock (the record is in use further up the
// stack).
int32_t DestroyActionSelf();

// The host-called operations of the bridge, whose addresses GetActionInterface
// hands out: a GET or SET request for a participant, and an event. Argument
// positions are the ABI's (kor_iface.h).
int32_t ActionGet(const void* a1, uint64_t participantId, const void* a3, QoraData* p1,
                  const void* a5, const void* a6, const void* a7, const void* a8, const void* a9,
                  QoraData* response);
int32_t ActionSet(const void* a1, uint64_t participantId, const void* a3, QoraData* p1,
                  const void* a5, const void* a6, const void* a7, const void* a8,
                  QoraData* request);
int32_t ActionReceiveEvent(const void* a1, uint64_t participantId, uint32_t eventType,
                           const void* a4, QoraData* data);

}  // namespace kor
