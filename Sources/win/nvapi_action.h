// The GPU bridge: the action's context record, its start-up and tear-down,
// binding of the KORAX participant, the GET and SET tables, the events that
// change the bridge's state, and the participant announcements.
//
// Threading: the host may call the request and event entry points from
// several threads at once, but never alongside ActionCreate's checks or
// ActionDestroy. The context's lock serialises start-up, tear-down, binding
// and unbinding. What requests and events read without it (the bound
// participant, the power source) lives in module-scope atomics, not in the
// context record, so a bound request touches no memory that ActionDestroy
// gives back. The lock is not re-entrant: a thread that calls back into the
// module while it holds the lock (from inside a host service) is refused
// with QORA_E_UNSPECIFIED where it would need the lock.
#pragma once

#include <cstdint>

#include "kor_iface_cpp.h"
#include "win/nvapi_tables.h"

namespace kor {

// Start-up sequence of ActionCreate: writes null into *actionContextSlot,
// takes a context record from the heap and, under its lock, switches the
// host's NVAPI action off and on and announces the two participants. Returns
// the first failing status; QORA_E_NO_MEMORY when there is no memory for the
// record.
int32_t InitializeActionWin(void** actionContextSlot);

// Tear-down step of ActionDestroy: switches the NVAPI action off while a
// participant is bound, unpublishes the context record and gives it back to
// the heap once no binding or unbinding that found it is still using it.
// Returns QORA_E_UNSPECIFIED, doing nothing, when called from inside a host
// service while this thread holds the lock (the record is in use further up
// the stack).
int32_t DestroyActionSelf();

// Binding: QORA_OK once a KORAX participant is bound, else the refusal, with
// its lines. Once bound, every request passes without the lock and without
// touching the context record. Runs for every GET and SET that passed its
// record checks.
int32_t InitializeNvapi(uint64_t participantId);

// A GET row's steps, after binding: the readiness test, the answer's size,
// the pick, the primitive and the answer copied into the host's response.
int32_t ExecuteGetRow(const GetRow& row, uint32_t code, QoraData* response);

// The host-called operations whose addresses GetActionInterface hands out:
// a GET request for a participant (written in kor_iface.cpp, whose name its
// lines carry), a SET request, and an event. Argument positions are the
// ABI's (kor_iface.h).
int32_t ActionGet(const void* a1, uint64_t participantId, const void* a3, QoraData* p1,
                  const void* a5, const void* a6, const void* a7, const void* a8,
                  const void* a9, QoraData* response);
int32_t ActionSet(const void* a1, uint64_t participantId, const void* a3, QoraData* p1,
                  const void* a5, const void* a6, const void* a7, const void* a8,
                  QoraData* request);
int32_t ActionReceiveEvent(const void* a1, uint64_t participantId, uint32_t eventType,
                           const void* a4, QoraData* data);

}  // namespace kor
