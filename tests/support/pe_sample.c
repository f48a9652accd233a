/* A small DLL for the PE checks' planted faults: built with the project's
   Windows flags, then linked with one mitigation taken away. */
__declspec(dllexport) int PeSampleAdd(int a, int b);
__declspec(dllexport) int PeSampleAdd(int a, int b) { return a + b; }
