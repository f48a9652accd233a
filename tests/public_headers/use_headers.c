/* Includes the public headers as a host written in C or C++ does, and uses
 * every kind of name they give. Compiled, not run: the checks are the
 * compiler's. EXPECT_MAJOR, EXPECT_MINOR and EXPECT_PATCH are the project's
 * version, given by the test. */
#include "kor_iface.h"

KOR_LAYOUT_CHECK(KOR_NVAPI_VERSION_MAJOR == EXPECT_MAJOR);
KOR_LAYOUT_CHECK(KOR_NVAPI_VERSION_MINOR == EXPECT_MINOR);
KOR_LAYOUT_CHECK(KOR_NVAPI_VERSION_PATCH == EXPECT_PATCH);

KOR_LAYOUT_CHECK(QORA_OK == 0);
KOR_LAYOUT_CHECK(QORA_E_NOT_SUPPORTED == 1002);
KOR_LAYOUT_CHECK(QORA_DATA_UINT32 == 3);
KOR_LAYOUT_CHECK(QORA_EVENT_OS_POWER_SOURCE_CHANGED == 44);
KOR_LAYOUT_CHECK(GET_TEMPERATURE_SUR == 290);
KOR_LAYOUT_CHECK(QORA_DOMAIN_TYPE_KORAX == 44);
KOR_LAYOUT_CHECK(QORA_DOMAIN_TYPE_INVALID == -1);
KOR_LAYOUT_CHECK(QORA_VERBOSITY_PARTICIPANT == QORA_NO_PARTICIPANT - 1);

/* The services a host lends, with the signatures the record names. */
static int32_t TraceWrite(QoraData* line, int32_t level) {
  (void)line;
  return level > 0 ? QORA_OK : QORA_E_PARAMETER_IS_OUT_OF_BOUNDS;
}

int32_t UseHeaders(GetActionInterfaceFn entry, ActionInterface* record);

int32_t UseHeaders(GetActionInterfaceFn entry, ActionInterface* record) {
  enum QoraStatus status;
  record->interfaceType = QORA_INTERFACE_TYPE;
  record->recordSize = QORA_INTERFACE_SIZE;
  record->traceWrite = TraceWrite;
  status = (enum QoraStatus)entry(record);
  return status == QORA_OK && record->actionType == KOR_ACTION_TYPE ? QORA_OK : QORA_E_NOT_SUPPORTED;
}
