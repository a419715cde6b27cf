// Stands for a library that someone put in the preset's folder under the
// name of a GPU runtime. It does nothing: the test needs only to see
// whether it is loaded.

#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) {
    return TRUE;
}
