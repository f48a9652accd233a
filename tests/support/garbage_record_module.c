/* An action module whose GetActionInterface answers QORA_OK but fills the
 * host's record with what no host may call, one kind per build
 * (GARBAGE_RECORD, tests/CMakeLists.txt):
 *
 *   1 (pointers): every operation an address no module maps;
 *   2 (data): ActionGet the address of the module's own data, mapped but
 *     not executable;
 *   3 (version): interface version 7, the operations real;
 *   4 (size): record size 100, the operations real.
 *
 * A host must see this before its first call. The operations it would call
 * in 3 and 4 answer every call with an error. */
#include <stdint.h>
#include <string.h>

#if defined(_WIN32)
#define GARBAGE_EXPORT __declspec(dllexport)
#else
#define GARBAGE_EXPORT __attribute__((visibility("default")))
#endif

typedef int32_t (*Operation)(void);

#pragma pack(push, 1)
typedef struct {
  uint32_t interfaceType;
  uint16_t interfaceVersion;
  uint16_t recordSize;
  uint32_t actionType;
  uint8_t reserved12[4];
  char name[64];
  char description[64];
  uint16_t flags144;
  Operation create;
  Operation destroy;
  Operation get;
  Operation set;
  Operation receiveEvent;
  uint8_t hostServices[222 - 186];
} ActionInterface;
#pragma pack(pop)

_Static_assert(sizeof(ActionInterface) == 222, "ActionInterface is 222 bytes");

static int32_t Refuse(void) { return 1002; }

/* Data of the module's own, never code. */
static volatile uint8_t g_table[64] = {1};

GARBAGE_EXPORT int32_t GetActionInterface(ActionInterface* iface);

GARBAGE_EXPORT int32_t GetActionInterface(ActionInterface* iface) {
  if (iface == NULL || iface->interfaceType != 2 || iface->recordSize < 222) return 1002;
  Operation* operations[] = {&iface->create, &iface->destroy, &iface->get, &iface->set, &iface->receiveEvent};
  iface->interfaceVersion = GARBAGE_RECORD == 3 ? 7 : 4;
  iface->recordSize = GARBAGE_RECORD == 4 ? 100 : 222;
  iface->actionType = 82;
  strcpy(iface->name, "KOR_NVAPI");
  strcpy(iface->description, "KORAX Action");
  iface->flags144 = 1;
  for (unsigned i = 0; i < sizeof operations / sizeof operations[0]; ++i)
    *operations[i] = GARBAGE_RECORD == 1 ? (Operation)(uintptr_t)(0x10 + 0x10 * i) : Refuse;
  if (GARBAGE_RECORD == 2) iface->get = (Operation)(uintptr_t)&g_table[8];
  return 0;
}
