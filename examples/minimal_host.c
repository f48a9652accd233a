/* minimal_host.c: the smallest host of the kor_nvapi action module, in C11.
 *
 * It does what a QORA host does, in order:
 *   1. loads the module (LoadLibraryExW on Windows, dlopen elsewhere) and
 *      finds its one export, GetActionInterface;
 *   2. negotiates: fills the interface record's type and size, lets the
 *      module write its half;
 *   3. lends the module four services (trace write, send event, register
 *      event, execute primitive) and creates the action;
 *   4. sends one GET "NTMP" (the GPU temperature) for the GPU participant and
 *      prints the answer;
 *   5. destroys the action and unloads the module.
 * Every trace line the module writes is printed as it comes.
 *
 * The services here play a host with one GPU (participant 16) at 52 C; a real
 * host answers the primitives from its own NVAPI action.
 *
 * Build and run, from the unpacked package's folder:
 *   MinGW-w64:  x86_64-w64-mingw32-gcc -std=c11 -municode -Iinclude examples/minimal_host.c
 *                   -o minimal_host.exe
 *               minimal_host.exe kor_nvapi.dll
 *   MSVC:       cl /std:c11 /I include examples\minimal_host.c
 *               minimal_host.exe kor_nvapi.dll
 *   Linux:      cc -std=c11 -Iinclude examples/minimal_host.c -ldl -o minimal_host
 *               ./minimal_host ./libkor_nvapi.so
 * Exit status 0 when every step returned QORA_OK. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "kor_iface.h"

#if defined(_WIN32)
#include <windows.h>
typedef HMODULE Library;
/* The path arrives in UTF-16 (wmain; MinGW-w64 needs -municode for it), so any letters may
 * name its folders. The DLL is loaded by its full path, so that no search (of the current
 * folder, say) finds another; what it imports comes from its own folder and System32. */
typedef wchar_t PathChar;
#define MAIN wmain
static Library OpenLibrary(const wchar_t* path) {
  wchar_t full[4 * MAX_PATH];
  DWORD length = GetFullPathNameW(path, 4 * MAX_PATH, full, NULL);
  if (length == 0 || length >= 4 * MAX_PATH) return NULL;
  return LoadLibraryExW(full, NULL,
                        LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
}
static void ReportLoadError(void) {
  fprintf(stderr, "minimal_host: cannot load the module: error %lu\n", GetLastError());
}
static void* FindExport(Library library, const char* name) {
  /* GetProcAddress returns a function pointer of another type; the detour
   * through memcpy keeps the conversion well defined. */
  FARPROC entry = GetProcAddress(library, name);
  void* address = NULL;
  memcpy(&address, &entry, sizeof address);
  return address;
}
static void CloseLibrary(Library library) { FreeLibrary(library); }
#define DEFAULT_MODULE L"kor_nvapi.dll"
#else
#include <dlfcn.h>
typedef void* Library;
typedef char PathChar;
#define MAIN main
static Library OpenLibrary(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
static void ReportLoadError(void) {
  fprintf(stderr, "minimal_host: cannot load the module: %s\n", dlerror());
}
static void* FindExport(Library library, const char* name) { return dlsym(library, name); }
static void CloseLibrary(Library library) { dlclose(library); }
#define DEFAULT_MODULE "./libkor_nvapi.so"
#endif

#define GPU_PARTICIPANT 16u
#define GPU_TEMPERATURE 52u

/* Trace write: the line is a QORA_DATA_STRING record; its buffer holds a
 * NUL-terminated line that ends in a newline. */
static int32_t TraceWrite(QoraData* line, int32_t level) {
  printf("  trace %d: %s", (int)level, (const char*)line->buffer);
  return QORA_OK;
}

/* Send event: the module announces its participants with event 18 at
 * creation; a host would create them now. */
static int32_t SendEvent(uint64_t participantId, uint32_t eventType, uint16_t domain,
                         QoraData* data) {
  (void)participantId;
  (void)domain;
  printf("  host: event %u with %u bytes\n", (unsigned)eventType, (unsigned)data->dataLength);
  return QORA_OK;
}

/* Register event: enable 1 registers, 0 unregisters. */
static int32_t RegisterEvent(uint64_t participantId, uint16_t domain, uint32_t actionType,
                             uint32_t eventType, uint8_t enable) {
  (void)participantId;
  (void)domain;
  (void)actionType;
  (void)eventType;
  (void)enable;
  return QORA_OK;
}

/* Writes a 32-bit answer into a primitive's response record. */
static int32_t Answer(QoraData* response, uint32_t value) {
  if (response == NULL || response->buffer == NULL || response->bufferLength < sizeof value)
    return QORA_E_NEED_LARGER_BUFFER;
  memcpy(response->buffer, &value, sizeof value);
  response->dataLength = sizeof value;
  return QORA_OK;
}

/* Execute primitive: the module asks the host's NVAPI action for everything.
 * The NVAPI switches (809, 812) succeed, the auto-enumeration list (910) is
 * empty, so both participants are announced. */
static int32_t ExecutePrimitive(uint64_t participantId, uint16_t primitiveId, uint16_t domain,
                                uint8_t instance, QoraData* request, QoraData* response) {
  (void)domain;
  (void)instance;
  (void)request;
  switch (primitiveId) {
    case GET_PARTICIPANT_TYPE:
      return participantId == GPU_PARTICIPANT ? Answer(response, QORA_DOMAIN_TYPE_KORAX)
                                              : QORA_E_PARTICIPANT_NOT_FOUND;
    case GET_TEMPERATURE_SUR:
      return Answer(response, GPU_TEMPERATURE);
    default:
      if (response != NULL) response->dataLength = 0;
      return QORA_OK;
  }
}

int MAIN(int argc, PathChar** argv) {
  const PathChar* path = argc > 1 ? argv[1] : DEFAULT_MODULE;
  ActionInterface record;
  GetActionInterfaceFn entry;
  void* entryAddress;
  void* actionContext = NULL;
  char code[4] = {'N', 'T', 'M', 'P'}; /* an action code: four characters, no NUL */
  uint32_t temperature = 0;
  QoraData p1;
  QoraData response;
  int32_t status;
  int failed;

  Library library = OpenLibrary(path);
  if (library == NULL) {
    ReportLoadError();
    return 1;
  }
  entryAddress = FindExport(library, "GetActionInterface");
  if (entryAddress == NULL) {
    fprintf(stderr, "minimal_host: the module has no export GetActionInterface\n");
    CloseLibrary(library);
    return 1;
  }
  memcpy(&entry, &entryAddress, sizeof entry);

  /* Negotiation: the host gives the record's type and size, the module
   * writes its name, version, action type and five operations. */
  memset(&record, 0, sizeof record);
  record.interfaceType = QORA_INTERFACE_TYPE;
  record.recordSize = QORA_INTERFACE_SIZE;
  status = entry(&record);
  printf("GetActionInterface: %d, \"%s\" version %u, action type %u\n", (int)status, record.name,
         (unsigned)record.interfaceVersion, (unsigned)record.actionType);
  if (status != QORA_OK) {
    CloseLibrary(library);
    return 1;
  }

  /* Creation: the same record, now with the host's services and the trace
   * level (3: errors, warnings and information). The module keeps the
   * services until ActionDestroy. */
  record.traceLevel = 3;
  record.traceWrite = TraceWrite;
  record.sendEvent = SendEvent;
  record.registerEvent = RegisterEvent;
  record.executePrimitive = ExecutePrimitive;
  status = record.create(&record, &actionContext);
  printf("ActionCreate: %d\n", (int)status);
  failed = status != QORA_OK;

  /* One GET: the request record P1 holds the action code, the response
   * record a buffer for the 32-bit answer. The first request from the GPU
   * participant binds it. The unused arguments are the host's own. */
  if (!failed) {
    p1.type = QORA_DATA_STRING;
    p1.buffer = code;
    p1.bufferLength = sizeof code;
    p1.dataLength = sizeof code;
    response.type = QORA_DATA_UINT32;
    response.buffer = &temperature;
    response.bufferLength = sizeof temperature;
    response.dataLength = 0;
    status = record.get(NULL, GPU_PARTICIPANT, NULL, &p1, NULL, NULL, NULL, NULL, NULL, &response);
    printf("ActionGet NTMP: %d, temperature %u C (%u bytes)\n", (int)status, (unsigned)temperature,
           (unsigned)response.dataLength);
    failed = status != QORA_OK;
  }

  /* Destruction: the module switches off what it switched on and forgets
   * the services; only then may the library be unloaded. */
  status = record.destroy(NULL);
  printf("ActionDestroy: %d\n", (int)status);
  CloseLibrary(library);
  return failed || status != QORA_OK ? 1 : 0;
}
