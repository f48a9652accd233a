// A loadable library without GetActionInterface, for the loader's error path.
#if defined(_WIN32)
#define KOR_TEST_EXPORT __declspec(dllexport)
#else
#define KOR_TEST_EXPORT __attribute__((visibility("default")))
#endif

extern "C" KOR_TEST_EXPORT int NotTheActionInterface();
extern "C" KOR_TEST_EXPORT int NotTheActionInterface() { return 7; }
