#pragma once

// Host stand-in for the few platform names the launcher's entry uses, so the
// entry's own source compiles natively and the tests supply the two calls.

#define WINAPI

struct instance_stand_in;
typedef instance_stand_in* HINSTANCE;
typedef HINSTANCE HMODULE;
typedef unsigned long DWORD;
typedef unsigned int UINT;
typedef char* LPSTR;
typedef const char* LPCSTR;

#define SW_SHOW 5

extern "C" DWORD GetModuleFileNameA(HMODULE module, LPSTR file_name, DWORD size);
extern "C" UINT WinExec(LPCSTR command_line, UINT show);
extern "C" int WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR command_line, int show);
